enable f16;

// Precise D3Q27 kernels, A/B storage: populations as 16-bit codes in two alternating copies.
//
// Developer switches rewrite the declarations below as exact text before compilation, so each
// one stays on a line of its own, written without blanks, with the value it has when no switch
// is set. Blocks of several constants are rewritten whole and stay on one line.

// Storage (dead-neighbour rule of the pull).
const AB_DEAD=true;

// Wall diagnostics and the source of the wall law's tangential velocity.
const WV_MODE=0u;
const WDIAG=false;
const WDIAG_IMEM=false;

// iMEM wall model and its variants.
const IMEM_PSUB=false;
const IMEM_M3=false;
const IMEM_YS=0.0;
const IMEM_SLIP=false;
const IMEM_VEL=false;const IMEM_VEL_G=0.2;
const IMEM_VEL_REV=false;
const WALL_K=1.0;
const IMEM_VEL_MIX=0.0;
const IMEM_VEL_F=false;
const IMEM_WM=0u;
const IMEM_DUPRAT=false;
const IMEM_WLAW=0u;
const IMEM_PATCH_CAP=false;
const IMEM_PATCH=false;
const IMEM_SHARE=false;
const IMEM_FULL=false;
const IMEM_TF=0.0;

// Mixing zone behind the body.
const MIX_MODE=0u;const MIX_FRONT=0.0;const MIX_LEN=1.0;const MIX_RE=1.0;const MIX_A0=1.0;const MIX_A1=2.0;const MIX_P0=0.3;const MIX_P1=0.6;const MIX_S=1.0;
const MIX_AMP=false;

// Beta per wall cell.
const BETA_MODE=0u;const BETA_LO=0.25;const BETA_HI=0.8;const BETA_A=0.5;const BETA_B=1.5;const BETA_TF=0.01;const BETA_A2=0.2;const BETA_B2=0.6;

// Sharp edges and the floor.
const EDGE_BRAKE=0.0;
const SHARP_RES=false;const SHARP_N0=40.0;const SHARP_N1=100.0;
const FLOOR_K=1.0;

// Speed variants.
const LR_EPLAN=false;
const LR_CPLAN=false;
const LR_BULKSLOT=false;
const NC_DIRECT=false;
const WCACHE=false;
const LR_GLIST=false;

override WGB:u32=128;

// Length factor of the LES models: 2 in the two outermost layers of a child level, falling to 1
// at 25 cells from its edge. Faces on the floor or the symmetry plane are no refinement edges.
fn lesScale(c:vec3i)->f32{if(!isChild()){return 1.0;}
  let n=vec3i(p.dims.xyz);
  var m=min(min(n.x-1-c.x,n.y-1-c.y),min(n.z-1-c.z,c.x));
  let touch=u32(p.phi.w+0.5);
  if((touch&1u)==0u){m=min(m,c.y);}
  if((touch&2u)==0u){m=min(m,c.z);}
  return mix(2.0,1.0,clamp(f32(m-1)/24.0,0.0,1.0));
}

// Bulk cells: interior fluid cells without a link.
@compute @workgroup_size(WGB)
fn bulk(@builtin(global_invocation_id) gid:vec3u,@builtin(num_workgroups) nwg:vec3u){
  let i=gid.x+gid.y*nwg.x*WGB;
  if(i>=count()){return;}
  let c=coord(i);
  let ls=lesScale(c);
  let norm=stressNorm(i);
  let tm=p.fluid.y;
  let cs=p.model.z*ls;
  var tau=0.5*(tm+sqrt(tm*tm+18.0*cs*cs*norm));
  if(u32(p.model.x+0.5)==1u){tau=max(tm+3.0*waleNu(velGrad(c),0.5*ls),0.5*(tm+sqrt(tm*tm+18.0*.01*ls*ls*norm)));}
  relax(i,tau);
}

// Face-list cells: fluid cells on the box surface, then the solid cells.
@compute @workgroup_size(128)
fn faceK(@builtin(global_invocation_id) gid:vec3u,@builtin(num_workgroups) nwg:vec3u){
  let k=gid.x+gid.y*nwg.x*128u;
  if(k>=faceCount()){return;}
  let i=faceCell(k);
  let c=coord(i);
  let ls=lesScale(c);
  let norm=stressNorm(i);
  let tm=p.fluid.y;
  let cs=p.model.z*ls;
  var tau=0.5*(tm+sqrt(tm*tm+18.0*cs*cs*norm));
  if(u32(p.model.x+0.5)==1u){tau=max(tm+3.0*waleNu(velGrad(c),0.5*ls),0.5*(tm+sqrt(tm*tm+18.0*.01*ls*ls*norm)));}
  relax(i,tau);
}

// Wall cells: one invocation per entry of the wall list.
@compute @workgroup_size(128)
fn step(@builtin(global_invocation_id) gid:vec3u,@builtin(num_workgroups) nwg:vec3u){
  let k=gid.x+gid.y*nwg.x*128u;
  if(k>=wallCount()){return;}
  let i=wallCell(k);
  let c=coord(i);
  let ls=lesScale(c);
  let norm=stressNorm(i);
  let tm=p.fluid.y;
  let cs=p.model.z*ls;
  var tau=0.5*(tm+sqrt(tm*tm+18.0*cs*cs*norm));
  if(u32(p.model.x+0.5)==1u){tau=max(tm+3.0*waleNu(velGrad(c),0.5*ls),0.5*(tm+sqrt(tm*tm+18.0*.01*ls*ls*norm)));}
  relax(i,tau);
}
