/*
 * Provides a small WGSL module as a compile-time string, so that compute pipelines can be created
 * from it without the full shader. WebGPU refuses a pipeline that sets a constant the module does
 * not declare or names an entry point it lacks, so the names here have to follow the pipeline
 * descriptions. The entry points do nothing when dispatched, so the text suits checks of how
 * pipelines are set up, not of what they compute.
 */
#pragma once
// A stand-in for the Precise shader text in pipeline-table tests: every override constant the
// pipeline descriptions set, with its declared default, and every entry point they name, each
// with an empty body. `bulk` keeps its real head, so the fused band kernel can be appended.
#include <string_view>

namespace kestrum::test {

// The workgroup size of bulk comes from the override WGB, 128 unless a pipeline sets it, while the
// other entry points fix theirs at 128. The storage buffer mom is read only by the helper mu,
// which no entry point here calls, so it is not part of their resource interface. Text appended to
// this string shares its module scope: it can use mom, mu and lrHC, but must not declare those
// names again. The raw string ends only at the closing parenthesis followed by the wgsl delimiter,
// so parentheses and quotes inside need no escapes.
inline constexpr std::string_view kPrecisePipelineFixtureText = R"wgsl(override MASS_F:f32=0.85;
override PCUM:bool=true;
override PRECISE_MOVING:bool=false;
override COLL:u32=0u;
override HRR_SIGMA:f32=0.98;
override HRR_SIGMA_WALL:f32=1.0;
override HRR_BULK1:bool=true;
override HRR_REUSE:bool=false;
override HRR_COARSE:bool=false;
override HRR_SHARED:bool=false;
override COARSE_CS:f32=0.0;
override COARSE_ALL:bool=false;
override SHARP_FLOW:bool=false;
override SHARP_APP:bool=false;
override APP_LO:f32=0.15;
override APP_HI:f32=0.45;
override APP_J0:f32=2.0;
override APP_J1:f32=8.0;
override SHARP_LEAD:f32=-1.0;
override LEAD_DEG:f32=0.0;
override SHARP_RAMP:bool=false;
override SHARP_TWO:bool=false;
override TUNNEL2:bool=false;
override P_OUT:bool=false;
override SHARP_MIX:f32=-1.0;
override SHARP_DIR:bool=false;
override DIR_LO:f32=0.5;
override DIR_HI:f32=0.9;
override SHARP_TURB:bool=false;
override TURB_LO:f32=10.0;
override TURB_HI:f32=1000.0;
override SHARP_ATTACH:bool=false;
override ATT_LO:f32=0.2;
override ATT_HI:f32=0.6;
override KNIK_ON:bool=false;
override SHARP_K_A:f32=0.35;
override SHARP_K_B:f32=0.35;
override KNIK_A:f32=25.0;
override KNIK_B:f32=90.0;
override LOG_YC:bool=false;
override SPALDING:bool=false;
override Y_FIX:f32=0.0;
override SHARP_K:f32=1.0;
override CAP_U:f32=1.5;
override IMEM:bool=false;
override NO_MASS:bool=false;
override PONSIN:bool=false;
override PONSIN_OWN:bool=false;
override NO_KUIL:bool=false;
override YC_OWN:bool=false;
override PC:f32=1.0;
override NO_CAP:bool=false;
override ODD:bool=false;
override OUT:bool=true;
override ACC:bool=false;
override FOUT:bool=true;
override QR_PART:u32=0u;
override WGB:u32=128u;
override BKD:u32=0u;
override PASS2:bool=false;
override SLOT:u32=0u;
override EXD:u32=0u;
@group(0) @binding(0) var<storage,read_write> mom:array<u32>;
fn mu(i:u32)->u32{return mom[i];}
fn lrHC()->u32{return 0u;}
@compute @workgroup_size(128) fn reduceB(){}
@compute @workgroup_size(128) fn init(){}
@compute @workgroup_size(128) fn init_flow(){}
@compute @workgroup_size(128)
fn step(@builtin(global_invocation_id) gid:vec3u,@builtin(num_workgroups) nwg:vec3u){}
@compute @workgroup_size(128) fn faceK(){}
@compute @workgroup_size(128) fn snapWall(){}
@compute @workgroup_size(128) fn snapFloorQ(){}
@compute @workgroup_size(128) fn saveE(){}
@compute @workgroup_size(128) fn explodeQ(){}
@compute @workgroup_size(128) fn explodeF(){}
@compute @workgroup_size(128) fn collectQ(){}
@compute @workgroup_size(128) fn gather(){}
@compute @workgroup_size(128) fn lrPlanC(){}
@compute @workgroup_size(128) fn lrPlanE(){}
@compute @workgroup_size(128) fn lrFill(){}
@compute @workgroup_size(128) fn restrictL(){}
@compute @workgroup_size(128) fn restrictQ(){}
@compute @workgroup_size(128) fn explodeB(){}
@compute @workgroup_size(128) fn restrictG(){}
@compute @workgroup_size(128) fn explodeD(){}
@compute @workgroup_size(128) fn lrFillB(){}
@compute @workgroup_size(128) fn gatherB(){}
@compute @workgroup_size(128) fn restrictW(){}
@compute @workgroup_size(WGB)
fn bulk(@builtin(global_invocation_id) gid:vec3u,@builtin(num_workgroups) nwg:vec3u){}
)wgsl";

}  // namespace kestrum::test
