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
// Both false in the pipelines of a run without locally refined levels: the driver then builds the
// kernels without their paths and the brick paths. Tests on the level's header do not remove them,
// and the paths they guard read storage lane by lane even where no lane takes them (the brick test
// sits on every pull).
override LOCAL_LEVELS:bool=true;
override SPARSE_LEVELS:bool=true;

// ---- Uniforms, bindings and pass constants -------------------------------------------------------

struct Params{dims:vec4<u32>,fluid:vec4<f32>,body:vec4<f32>,test:vec4<f32>,clo:vec4<f32>,chi:vec4<f32>,plo:vec4<f32>,phi:vec4<f32>,off:vec4<u32>,model:vec4<f32>,wall:vec4<f32>,off2:vec4<u32>,live:vec4<f32>,wh:array<vec4<f32>,17>,}
struct MovingParts{v:array<vec4<f32>,33>,}

@group(0) @binding(0) var<uniform> p:Params;
@group(0) @binding(1) var<storage,read_write> sA:array<u32>;
@group(0) @binding(2) var<storage,read_write> sB:array<u32>;
@group(0) @binding(3) var<storage,read_write> deadm:array<u32>;
@group(0) @binding(4) var<storage,read_write> ncache:array<u32>;
@group(0) @binding(11) var<storage,read_write> field:array<vec2<u32>>;
@group(0) @binding(12) var<storage,read_write> forces:array<vec4<f32>>;
@group(0) @binding(13) var<storage,read_write> summary:array<vec4<f32>>;
@group(0) @binding(14) var<storage,read> mask:array<u32>;
@group(0) @binding(15) var<storage,read> links:array<u32>;
@group(0) @binding(16) var<storage,read_write> previousField:array<vec2<u32>>;
@group(0) @binding(17) var<storage,read_write> boundaryPost:array<f32>;
@group(0) @binding(18) var<storage,read_write> mom:array<vec4<f32>>;
@group(0) @binding(19) var<storage,read> wnorm:array<u32>;
@group(0) @binding(20) var<storage,read> wlm:array<u32>;
@group(0) @binding(21) var<uniform> precise_moving:MovingParts;
@group(0) @binding(24) var<storage,read_write> wdiag:array<vec4<f32>>;
@group(0) @binding(25) var<storage,read_write> imemf:array<vec4<f32>>;

// Parity of the pass: false reads sA and writes sB, true the other way round.
override ODD:bool=false;
// Collision model: 0 cumulant, 1 HRR, 2 MRT (HRR on levels with a child when HRR_COARSE).
override COLL:u32=0u;
override PCUM:bool=true;
override HRR_SIGMA:f32=0.98;
override HRR_SIGMA_WALL:f32=1.0;
override HRR_BULK1:bool=true;
override HRR_COARSE:bool=false;
override HRR_REUSE:bool=false;
override HRR_SHARED:bool=false;
const HRR_UNROLL=false;

fn useHrr()->bool{return COLL==1u||(COLL==2u&&HRR_COARSE&&p.clo.w>0.5);}

// ---- D3Q27 lattice -------------------------------------------------------------------------------

// Each odd direction is followed by its opposite.
const dirs=array<vec3<i32>,27>(vec3i(0,0,0),vec3i(1,0,0),vec3i(-1,0,0),vec3i(0,1,0),vec3i(0,-1,0),vec3i(0,0,1),vec3i(0,0,-1),vec3i(1,1,0),vec3i(-1,-1,0),vec3i(1,-1,0),vec3i(-1,1,0),vec3i(1,0,1),vec3i(-1,0,-1),vec3i(1,0,-1),vec3i(-1,0,1),vec3i(0,1,1),vec3i(0,-1,-1),vec3i(0,1,-1),vec3i(0,-1,1),vec3i(1,1,1),vec3i(-1,-1,-1),vec3i(1,1,-1),vec3i(-1,-1,1),vec3i(1,-1,1),vec3i(-1,1,-1),vec3i(-1,1,1),vec3i(1,-1,-1));
const opposite=array<u32,27>(0u,2u,1u,4u,3u,6u,5u,8u,7u,10u,9u,12u,11u,14u,13u,16u,15u,18u,17u,20u,19u,22u,21u,24u,23u,26u,25u);
// The moment-array entry of each direction, 9 (e_x + 1) + 3 (e_y + 1) + (e_z + 1), as a table for
// the transforms' gathers and scatters.
const cmLat=array<u32,27>(13u,22u,4u,16u,10u,14u,12u,25u,1u,19u,7u,23u,3u,21u,5u,17u,9u,15u,11u,26u,0u,24u,2u,20u,6u,8u,18u);

fn weight(q:u32)->f32{
  if(q==0u){return 8.0/27.0;}
  if(q<7u){return 2.0/27.0;}
  if(q<19u){return 1.0/54.0;}
  return 1.0/216.0;
}
fn latIdx(q:u32)->u32{let e=dirs[q]+vec3i(1);return u32(9*e.x+3*e.y+e.z);}
fn cmIdx(q:u32)->u32{return cmLat[q];}

// ---- Cells of a dense level ----------------------------------------------------------------------

// A sparse level (the locally refined child kept in bricks) numbers its cells by physical index:
// slot·64 + lane; slot 0 holds no cell.
fn count()->u32{if(sp()){return (mu(lrHC()+12u)+1u)*64u;}return p.dims.x*p.dims.y*p.dims.z;}
fn coord(i:u32)->vec3i{
  if(sp()){return spCoord(i);}
  let n=p.dims.xyz;return vec3i(i32(i%n.x),i32((i/n.x)%n.y),i32(i/(n.x*n.y)));
}
fn inBox(c:vec3i)->bool{return all(c>=vec3i(0))&&all(c<vec3i(p.dims.xyz));}
// Index i names no cell of the grid: only a sparse level has such indices.
fn noCellAt(i:u32)->bool{return sp()&&!inBox(coord(i));}
// Index of a cell inside the box; no wrap, so no division on the pull paths.
fn cellIdx(c:vec3i)->u32{
  if(sp()){return spPhysH(lrHC(),c,vec3i(p.dims.xyz));}
  return u32(c.x)+p.dims.x*(u32(c.y)+p.dims.y*u32(c.z));
}
// Wraps the cell into the level first, so a cell outside reads the opposite side.
fn index(c:vec3i)->u32{let d=vec3i(p.dims.xyz);return cellIdx((c+d)%d);}

// The j-th cell of the surface of a box of F cells: the two x faces, then y, then z; edges and
// corners once for each face they lie on; (-1, -1, -1) past the end.
fn faceCell(j:u32,F:vec3u)->vec3i{
  let A=F.y*F.z;let B=F.x*F.z;let C=F.x*F.y;
  if(j<2u*A){let r=j%A;return vec3i(i32(select(F.x-1u,0u,j<A)),i32(r%F.y),i32(r/F.y));}
  let k=j-2u*A;
  if(k<2u*B){let r=k%B;return vec3i(i32(r%F.x),i32(select(F.y-1u,0u,k<B)),i32(r/F.x));}
  let l=k-2u*B;
  if(l<2u*C){let r=l%C;return vec3i(i32(r%F.x),i32(r/F.x),i32(select(F.z-1u,0u,l<C)));}
  return vec3i(-1);
}

// Entry i of the compact mask: 16-bit entries after the tag "M16", 32-bit ones after "M32", else
// one plain word per cell.
fn compactMask_mask(i:u32)->u32{
  let tag=mask[0];
  if(tag==0x4d313600u){return (mask[2u+(i>>1u)]>>((i&1u)*16u))&0xffffu;}
  if(tag==0x4d333200u){return mask[2u+i];}
  return mask[i];
}
fn solidIdx(i:u32)->bool{return compactMask_mask(i)==1u;}

// ---- Population code -----------------------------------------------------------------------------

// Rounds to the nearest binary16 value, ties to even, without the device's conversion: below the
// smallest normal half to a multiple of 2^-24, else to 10 mantissa bits on the 32-bit pattern.
fn abr16(x:f32)->f32{
  if(abs(x)<6.103515625e-5){return round(x*16777216.0)*5.9604644775390625e-8;}
  let b=bitcast<u32>(x);
  return bitcast<f32>((b+0xfffu+((b>>13u)&1u))&0xffffe000u);
}
// The code value of population f: its deviation from the weight, scaled and clamped, rounded.
fn abEnc(q:u32,f:f32)->f32{return abr16(clamp((f-weight(q))*32768.0,-65504.0,65504.0));}
// The half bits of a value that abr16 already made exact.
fn abHalf(v:f32)->u32{
  let b=bitcast<u32>(v);
  let s=(b>>16u)&0x8000u;
  let a=abs(v);
  if(a<6.103515625e-5){return s|u32(a*16777216.0);}
  return s|((((b>>23u)&0xffu)-112u)<<10u)|((b>>13u)&0x3ffu);
}
fn abBits(q:u32,f:f32)->u32{return abHalf(abEnc(q,f));}
// The value of half bits, subnormals included.
fn abUnhalf(h:u32)->f32{
  let s=(h&0x8000u)<<16u;
  let e=(h>>10u)&31u;
  let m=h&0x3ffu;
  if(e==0u){return bitcast<f32>(s|bitcast<u32>(f32(m)*5.9604644775390625e-8));}
  if(e==31u){return bitcast<f32>(s|0x7f800000u|(m<<13u));}
  return bitcast<f32>(s|((e+112u)<<23u)|(m<<13u));
}
fn abDec(q:u32,h:u32)->f32{return abUnhalf(h)/32768.0+weight(q);}

// ---- A/B storage ---------------------------------------------------------------------------------

// Brick number and lane of a cell of the padded grid; bricks of 4 x 4 x 4 cells.
fn pbrick(c:vec3i)->vec2u{
  if(sp()){let f=bkPhys(c);return vec2u(f>>6u,f&63u);}
  let g=vec3u(c+vec3i(1));
  let nb=(p.dims.xyz+vec3u(5u))>>vec3u(2u);
  let b=g>>vec3u(2u);
  let l=g&vec3u(3u);
  return vec2u(b.x+nb.x*(b.y+nb.y*b.z),l.x+4u*l.y+16u*l.z);
}
fn pwAt(a:vec2u,k:u32)->u32{return (14u*a.x+k)*64u+a.y;}
fn pw(c:vec3i,k:u32)->u32{return pwAt(pbrick(c),k);}
fn abRd(b:bool,e:u32)->u32{if(b){return sB[e];}return sA[e];}
fn abWr(b:bool,e:u32,v:u32){if(b){sB[e]=v;}else{sA[e]=v;}}
fn abGet(b:bool,q:u32,c:vec3i)->f32{return abDec(q,(abRd(b,pw(c,q>>1u))>>((q&1u)*16u))&0xffffu);}
// Not atomic: no two invocations of a pass may write the two directions of one word.
fn abSet1(b:bool,q:u32,c:vec3i,f:f32){
  let e=pw(c,q>>1u);
  let sh=(q&1u)*16u;
  abWr(b,e,(abRd(b,e)&~(0xffffu<<sh))|(abBits(q,f)<<sh));
}

// The post-collision row of the invocation's cell, written in one go.
var<private> ob:array<f32,27>;
fn stOut(q:u32,c:vec3i,v:f32){ob[q]=v;}
fn flushTo(b:bool,c:vec3i){
  let a=pbrick(c);
  for(var k=0u;k<13u;k++){abWr(b,pwAt(a,k),abBits(2u*k,ob[2u*k])|(abBits(2u*k+1u,ob[2u*k+1u])<<16u));}
  abWr(b,pwAt(a,13u),abBits(26u,ob[26]));
}
fn flushOut(c:vec3i){flushTo(!ODD,c);}

// Outside the box or solid, with the dead rule on.
fn abDead(c:vec3i)->bool{return AB_DEAD&&(!inBox(c)||solidIdx(cellIdx(c)));}

// First write of a cell: the row into sA, then into sB with the directions towards dead neighbours
// at rest, so that the first pass (reading sA, writing sB) finds rest values in the mailboxes.
fn initAB(c:vec3i){
  flushTo(false,c);
  for(var r=1u;r<27u;r++){if(abDead(c+dirs[r])){ob[r]=weight(r);}}
  flushTo(true,c);
}

// Pull of direction q: from c - e_q in R, or from the cell's own mailbox in W when that neighbour
// is dead (the slot of the opposite direction, which no ordinary pull reads).
fn ldIn(q:u32,c:vec3i)->f32{
  let s=c-dirs[q];
  if(q!=0u&&abDead(s)){return abGet(!ODD,opposite[q],c);}
  return abGet(ODD,q,s);
}
// Face cells have no solid neighbours: only those outside the box are dead.
fn ldInF(q:u32,c:vec3i)->f32{
  let s=c-dirs[q];
  if(q!=0u&&AB_DEAD&&!inBox(s)){return abGet(!ODD,opposite[q],c);}
  return abGet(ODD,q,s);
}
// The stored dead bits of the cell's wall record, with the neighbours outside the box added on the
// box surface; none without the dead rule.
fn abDeadMask(c:vec3i,i:u32)->u32{
  if(!AB_DEAD){return 0u;}
  let m=compactMask_mask(i);
  var bits=0u;
  if(m>=2u){bits=deadm[m-2u];}
  let n=vec3i(p.dims.xyz)-vec3i(1);
  if(any(c==vec3i(0))||any(c==n)){
    for(var q=1u;q<27u;q++){if(!inBox(c-dirs[q])){bits|=1u<<q;}}
  }
  return bits;
}
fn ldInD(q:u32,c:vec3i,bits:u32)->f32{
  if(((bits>>q)&1u)!=0u){return abGet(!ODD,opposite[q],c);}
  return abGet(ODD,q,c-dirs[q]);
}
// Bulk cells have no dead neighbour.
fn ldInB(q:u32,c:vec3i)->f32{return abGet(ODD,q,c-dirs[q]);}
// The cell's own post-collision population of the previous step.
fn ppLive(q:u32,c:vec3i)->f32{return abGet(ODD,q,c);}
fn postPrev(q:u32,s:vec3i)->f32{return ldIn(q,s+dirs[q]);}
fn setPost(q:u32,s:vec3i,v:f32){
  if(q!=0u&&abDead(s)){abSet1(!ODD,opposite[q],s+dirs[q],v);}
  else{abSet1(ODD,q,s,v);}
}
fn stIn(q:u32,c:vec3i,v:f32){setPost(q,c-dirs[q],v);}

// ---- Macro field, boundary posts and forces ------------------------------------------------------

fn fpk(u:vec3f,rho:f32)->vec2u{return vec2u(pack2x16float(u.xy),pack2x16float(vec2f(u.z,rho-1.0)));}
fn fup(w:vec2u)->vec4f{let a=unpack2x16float(w.x);let b=unpack2x16float(w.y);return vec4f(a,b.x,b.y+1.0);}
fn fput(i:u32,u:vec3f,rho:f32){field[i]=fpk(u,rho);}
fn fget(i:u32)->vec4f{return fup(field[i]);}
fn previous(i:u32)->vec4f{return fup(previousField[i]);}
// Velocity of the previous field: below the symmetry plane the mirror cell with u_z negated, and
// beyond the box the nearest cell of the box.
fn velAt(c0:vec3i)->vec3f{
  var c=c0;
  var sz=1.0;
  if(p.test.x>0.5&&c.z<0){c.z=-c.z-1;sz=-1.0;}
  c=clamp(c,vec3i(0),vec3i(p.dims.xyz)-vec3i(1));
  let v=previous(cellIdx(c)).xyz;
  return vec3f(v.x,v.y,sz*v.z);
}
// Wall records: cells whose mask value m is 2 or more own record m - 2.
fn oldPost(q:u32,i:u32)->f32{let m=compactMask_mask(i);if(m<2u){return 0.0;}return boundaryPost[(m-2u)*27u+q];}
fn fstore(i:u32,v:vec4f){let m=compactMask_mask(i);if(m>=2u){forces[m-2u]=v;}}
fn fread(i:u32)->vec4f{let m=compactMask_mask(i);if(m<2u){return vec4f(0.0);}return forces[m-2u];}

// ---- Equilibria and moments ----------------------------------------------------------------------

fn eq(q:u32,rho:f32,u:vec3f)->f32{
  let e=vec3f(dirs[q]);
  let eu=e.x*u.x+e.y*u.y+e.z*u.z;
  let uu=u.x*u.x+u.y*u.y+u.z*u.z;
  return weight(q)*rho*(1.0+3.0*eu+4.5*eu*eu-1.5*uu);
}
fn eqAx(e:i32,v:f32)->f32{if(e==0){return 2.0/3.0-v*v;}return (1.0/3.0+v*v+f32(e)*v)/2.0;}
fn feqP(q:u32,rho:f32,u:vec3f)->f32{let e=dirs[q];return rho*eqAx(e.x,u.x)*eqAx(e.y,u.y)*eqAx(e.z,u.z);}
fn eqM(k:u32,v:f32)->f32{if(k==0u){return 1.0;}if(k==1u){return v;}return 1.0/3.0+v*v;}
fn eqMom(a:u32,b:u32,c:u32,rho:f32,u:vec3f)->f32{return rho*eqM(a,u.x)*eqM(b,u.y)*eqM(c,u.z);}

// Second-order non-equilibrium moments of the populations: diag (xx, yy, zz), cross (xy, xz, yz).
struct PiNeq{diag:vec3f,cross:vec3f,}
fn piNeqRaw(f:array<f32,27>,rho:f32,u:vec3f)->PiNeq{
  var d=vec3f(0.0);var x=vec3f(0.0);
  for(var q=0u;q<27u;q++){
    let e=vec3f(dirs[q]);
    d+=f[q]*(e*e);
    x+=f[q]*vec3f(e.x*e.y,e.x*e.z,e.y*e.z);
  }
  return PiNeq(d-rho*u*u-vec3f(rho/3.0),x-rho*vec3f(u.x*u.y,u.x*u.z,u.y*u.z));
}

// Start and stride of line k (0..8) of the moment array along an axis (0 x, 1 y, 2 z).
fn lineStart(axis:u32,k:u32)->u32{
  let i=k/3u;let j=k%3u;
  if(axis==0u){return 3u*i+j;}
  if(axis==1u){return 9u*i+j;}
  return 9u*i+3u*j;
}
fn lineStride(axis:u32)->u32{if(axis==0u){return 9u;}if(axis==1u){return 3u;}return 1u;}
fn lat27(f:array<f32,27>)->array<f32,27>{var m:array<f32,27>;for(var q=0u;q<27u;q++){m[cmLat[q]]=f[q];}return m;}
fn dir27(m:array<f32,27>)->array<f32,27>{var f:array<f32,27>;for(var q=0u;q<27u;q++){f[q]=m[cmLat[q]];}return f;}

// Central moments: sweeps z, y, x with the matching velocity component.
fn cmFwd(m:ptr<function,array<f32,27>>,u:vec3f){
  for(var s=0u;s<3u;s++){
    let axis=2u-s;let v=u[axis];let st=lineStride(axis);
    for(var k=0u;k<9u;k++){
      let a=lineStart(axis,k);
      let lo=(*m)[a];let mid=(*m)[a+st];let hi=(*m)[a+2u*st];
      let m0=lo+mid+hi;let d=hi-lo;
      (*m)[a]=m0;(*m)[a+st]=d-v*m0;(*m)[a+2u*st]=(hi+lo)-2.0*v*d+v*v*m0;
    }
  }
}
// Back from central moments: sweeps x, y, z.
fn cmBwd(m:ptr<function,array<f32,27>>,u:vec3f){
  for(var axis=0u;axis<3u;axis++){
    let v=u[axis];let st=lineStride(axis);
    for(var k=0u;k<9u;k++){
      let a=lineStart(axis,k);
      let m0=(*m)[a];let m1=(*m)[a+st];let m2=(*m)[a+2u*st];
      (*m)[a]=(m0*(v*v-v)+m1*(2.0*v-1.0)+m2)/2.0;
      (*m)[a+st]=m0*(1.0-v*v)-2.0*v*m1-m2;
      (*m)[a+2u*st]=(m0*(v*v+v)+m1*(2.0*v+1.0)+m2)/2.0;
    }
  }
}

// ---- Cumulant collision --------------------------------------------------------------------------

// Third-order rates (sums, differences, xyz) for shear rate w1 with bulk rate 1.
fn cumRates(w1:f32)->vec3f{
  let w=clamp(w1,0.05,1.999);
  let w2=1.0;
  let w3=8.0*(w-2.0)*(w2*(3.0*w-1.0)-5.0*w)/(8.0*(5.0-2.0*w)*w+w2*(8.0+w*(9.0*w-26.0)));
  let w4=8.0*(w-2.0)*(w+w2*(3.0*w-7.0))/(w2*(56.0-42.0*w+9.0*w*w)-8.0*w);
  let w5=24.0*(w-2.0)*(4.0*w*w+w*w2*(18.0-13.0*w)+w2*w2*(2.0+w*(6.0*w-11.0)))/(16.0*w*w*(w-6.0)-2.0*w*w2*(216.0+5.0*w*(9.0*w-46.0))+w2*w2*(w*(3.0*w-10.0)*(15.0*w-28.0)-48.0));
  return clamp(vec3f(w3,w4,w5),vec3f(0.0),vec3f(1.95));
}
// X relaxed with rate w, raised towards 1 once |X| passes 0.1 rho, so a large third-order
// cumulant cannot grow.
fn cumLim(x:f32,w:f32,rho:f32)->f32{let ax=abs(x);return (1.0-(w+(1.0-w)*ax/(0.1*rho+ax)))*x;}

// Relaxed second-order central moments (xx, yy, zz, xy, xz, yz): trace at rho, deviator with 1/tau.
fn cumSecond(k:array<f32,27>,rho:f32,tau:f32)->array<f32,6>{
  let r=1.0-1.0/tau;
  let dxy=r*(k[18]-k[6]);let dxz=r*(k[18]-k[2]);
  let axx=(rho+dxy+dxz)/3.0;
  return array<f32,6>(axx,axx-dxy,axx-dxz,r*k[12],r*k[10],r*k[4]);
}
// Post-collision central moments from the relaxed second order and the third-order cumulants
// (xyy, xzz, xxy, yzz, xxz, yyz, xyz); cumulants above third order are zero.
fn cumPost(rho:f32,a:array<f32,6>,t:array<f32,7>)->array<f32,27>{
  let cxx=a[0]/rho;let cyy=a[1]/rho;let czz=a[2]/rho;let cxy=a[3]/rho;let cxz=a[4]/rho;let cyz=a[5]/rho;
  let cxyy=t[0];let cxzz=t[1];let cxxy=t[2];let cyzz=t[3];let cxxz=t[4];let cyyz=t[5];let cxyz=t[6];
  var m:array<f32,27>;
  m[0]=rho;
  m[18]=a[0];m[6]=a[1];m[2]=a[2];m[12]=a[3];m[10]=a[4];m[4]=a[5];
  m[15]=rho*cxyy;m[11]=rho*cxzz;m[21]=rho*cxxy;m[5]=rho*cyzz;m[19]=rho*cxxz;m[7]=rho*cyyz;m[13]=rho*cxyz;
  m[8]=rho*(czz*cyy+2.0*cyz*cyz);
  m[14]=rho*(czz*cxy+2.0*cyz*cxz);
  m[16]=rho*(2.0*cyz*cxy+cyy*cxz);
  m[20]=rho*(czz*cxx+2.0*cxz*cxz);
  m[22]=rho*(cyz*cxx+2.0*cxz*cxy);
  m[24]=rho*(cyy*cxx+2.0*cxy*cxy);
  m[17]=rho*(czz*cxyy+4.0*cyz*cxyz+2.0*cyzz*cxy+cyy*cxzz+2.0*cyyz*cxz);
  m[23]=rho*(czz*cxxy+2.0*cyz*cxxz+cyzz*cxx+4.0*cxz*cxyz+2.0*cxzz*cxy);
  m[25]=rho*(2.0*cyz*cxxy+cyy*cxxz+cyyz*cxx+2.0*cxz*cxyy+4.0*cxy*cxyz);
  m[26]=rho*(czz*cyy*cxx+2.0*czz*cxy*cxy+2.0*cyz*cyz*cxx+8.0*cyz*cxz*cxy+2.0*cyzz*cxxy+2.0*cyy*cxz*cxz+2.0*cyyz*cxxz+2.0*cxzz*cxyy+4.0*cxyz*cxyz);
  return m;
}
// Full form (wall step): limited third-order relaxation, kept unless PCUM is off.
fn collCumFull(f:array<f32,27>,rho:f32,u:vec3f,tau:f32)->array<f32,27>{
  var k=lat27(f);
  cmFwd(&k,u);
  var t:array<f32,7>;
  if(PCUM){
    let w=cumRates(1.0/tau);
    let s1=cumLim(k[15]+k[11],w.x,rho);let d1=cumLim(k[15]-k[11],w.y,rho);
    let s2=cumLim(k[21]+k[5],w.x,rho);let d2=cumLim(k[21]-k[5],w.y,rho);
    let s3=cumLim(k[19]+k[7],w.x,rho);let d3=cumLim(k[19]-k[7],w.y,rho);
    let c=cumLim(k[13],w.z,rho);
    t=array<f32,7>((s1+d1)/(2.0*rho),(s1-d1)/(2.0*rho),(s2+d2)/(2.0*rho),(s2-d2)/(2.0*rho),(s3+d3)/(2.0*rho),(s3-d3)/(2.0*rho),c/rho);
  }
  var m=cumPost(rho,cumSecond(k,rho,tau),t);
  cmBwd(&m,u);
  return dir27(m);
}
// Reduced form (bulk and face kernels): every third-order cumulant relaxed to zero.
fn collCumRed(f:array<f32,27>,rho:f32,u:vec3f,tau:f32)->array<f32,27>{
  var k=lat27(f);
  cmFwd(&k,u);
  var t:array<f32,7>;
  var m=cumPost(rho,cumSecond(k,rho,tau),t);
  cmBwd(&m,u);
  return dir27(m);
}

// ---- HRR collision -------------------------------------------------------------------------------

// Relaxed non-equilibrium stress from the population moments blended with the finite-difference
// estimate of the gradient G (G[i][j] = du_j/dx_i): diagonal in .diag, (xy, xz, yz) in .cross.
fn hrrStress(rho:f32,tau:f32,pn:PiNeq,G:mat3x3<f32>,sigma:f32)->PiNeq{
  let k=-(2.0/3.0)*rho*tau*(1.0-sigma);
  let d=sigma*pn.diag+k*vec3f(G[0][0],G[1][1],G[2][2]);
  let x=vec3f(sigma*pn.cross.x+k*(G[0][1]+G[1][0])/2.0,sigma*pn.cross.y+k*(G[0][2]+G[2][0])/2.0,sigma*pn.cross.z+k*(G[1][2]+G[2][1])/2.0);
  let r=1.0-1.0/tau;
  let t=(d.x+d.y+d.z)/3.0;
  var rb=0.0;
  if(!HRR_BULK1){rb=r;}
  return PiNeq(r*(d-vec3f(t))+vec3f(rb*t),r*x);
}
fn upw(v:f32,k:i32)->f32{if(k<0){return 0.0;}if(k==0){return 1.0;}if(k==1){return v;}return v*v;}
const hrrN=array<f32,3>(1.0,3.0,4.5);
// The Hermite series evaluated at the lattice points (sweeps x, y, z), added to the product
// equilibrium.
fn hrrFinish(h0:array<f32,27>,rho:f32,u:vec3f)->array<f32,27>{
  var h=h0;
  for(var axis=0u;axis<3u;axis++){
    let st=lineStride(axis);
    for(var k=0u;k<9u;k++){
      let a=lineStart(axis,k);
      let g0=h[a];let g1=h[a+st];let g2=h[a+2u*st];
      h[a]=g0-g1+2.0/3.0*g2;h[a+st]=g0-1.0/3.0*g2;h[a+2u*st]=g0+g1+2.0/3.0*g2;
    }
  }
  var out:array<f32,27>;
  for(var q=0u;q<27u;q++){out[q]=feqP(q,rho,u)+weight(q)*h[cmLat[q]];}
  return out;
}
fn collHRR(f:array<f32,27>,rho:f32,u:vec3f,tau:f32,diag:vec3f,cross:vec3f,G:mat3x3<f32>,sigma:f32)->array<f32,27>{
  let s=hrrStress(rho,tau,PiNeq(diag,cross),G,sigma);
  let A=s.diag;let Ax=s.cross;
  var h:array<f32,27>;
  for(var a=0;a<3;a++){for(var b=0;b<3;b++){for(var c=0;c<3;c++){
    var H=0.0;
    if(a==2){H+=A.x*upw(u.x,a-2)*upw(u.y,b)*upw(u.z,c);}
    if(b==2){H+=A.y*upw(u.x,a)*upw(u.y,b-2)*upw(u.z,c);}
    if(c==2){H+=A.z*upw(u.x,a)*upw(u.y,b)*upw(u.z,c-2);}
    if(a*b!=0){H+=f32(a*b)*Ax.x*upw(u.x,a-1)*upw(u.y,b-1)*upw(u.z,c);}
    if(a*c!=0){H+=f32(a*c)*Ax.y*upw(u.x,a-1)*upw(u.y,b)*upw(u.z,c-1);}
    if(b*c!=0){H+=f32(b*c)*Ax.z*upw(u.x,a)*upw(u.y,b-1)*upw(u.z,c-1);}
    h[9*a+3*b+c]=H*(hrrN[a]*hrrN[b]*hrrN[c]);
  }}}
  return hrrFinish(h,rho,u);
}
// collHRR written out entry by entry for compilers that do not fold the generic loop; the terms
// and their order are the loop's, so the results are the same.
fn collHRRU(f:array<f32,27>,rho:f32,u:vec3f,tau:f32,diag:vec3f,cross:vec3f,G:mat3x3<f32>,sigma:f32)->array<f32,27>{
  let s=hrrStress(rho,tau,PiNeq(diag,cross),G,sigma);
  let A=s.diag;let Ax=s.cross;
  var h:array<f32,27>;
  h[0]=0.0;
  h[1]=0.0;
  h[2]=(A.z)*4.5;
  h[3]=0.0;
  h[4]=(1.0*Ax.z)*9.0;
  h[5]=(A.z*u.y+2.0*Ax.z*u.z)*13.5;
  h[6]=(A.y)*4.5;
  h[7]=(A.y*u.z+2.0*Ax.z*u.y)*13.5;
  h[8]=(A.y*(u.z*u.z)+A.z*(u.y*u.y)+4.0*Ax.z*u.y*u.z)*20.25;
  h[9]=0.0;
  h[10]=(1.0*Ax.y)*9.0;
  h[11]=(A.z*u.x+2.0*Ax.y*u.z)*13.5;
  h[12]=(1.0*Ax.x)*9.0;
  h[13]=(1.0*Ax.x*u.z+1.0*Ax.y*u.y+1.0*Ax.z*u.x)*27.0;
  h[14]=(A.z*u.x*u.y+1.0*Ax.x*(u.z*u.z)+2.0*Ax.y*u.y*u.z+2.0*Ax.z*u.x*u.z)*40.5;
  h[15]=(A.y*u.x+2.0*Ax.x*u.y)*13.5;
  h[16]=(A.y*u.x*u.z+2.0*Ax.x*u.y*u.z+1.0*Ax.y*(u.y*u.y)+2.0*Ax.z*u.x*u.y)*40.5;
  h[17]=(A.y*u.x*(u.z*u.z)+A.z*u.x*(u.y*u.y)+2.0*Ax.x*u.y*(u.z*u.z)+2.0*Ax.y*(u.y*u.y)*u.z+4.0*Ax.z*u.x*u.y*u.z)*60.75;
  h[18]=(A.x)*4.5;
  h[19]=(A.x*u.z+2.0*Ax.y*u.x)*13.5;
  h[20]=(A.x*(u.z*u.z)+A.z*(u.x*u.x)+4.0*Ax.y*u.x*u.z)*20.25;
  h[21]=(A.x*u.y+2.0*Ax.x*u.x)*13.5;
  h[22]=(A.x*u.y*u.z+2.0*Ax.x*u.x*u.z+2.0*Ax.y*u.x*u.y+1.0*Ax.z*(u.x*u.x))*40.5;
  h[23]=(A.x*u.y*(u.z*u.z)+A.z*(u.x*u.x)*u.y+2.0*Ax.x*u.x*(u.z*u.z)+4.0*Ax.y*u.x*u.y*u.z+2.0*Ax.z*(u.x*u.x)*u.z)*60.75;
  h[24]=(A.x*(u.y*u.y)+A.y*(u.x*u.x)+4.0*Ax.x*u.x*u.y)*20.25;
  h[25]=(A.x*(u.y*u.y)*u.z+A.y*(u.x*u.x)*u.z+4.0*Ax.x*u.x*u.y*u.z+2.0*Ax.y*u.x*(u.y*u.y)+2.0*Ax.z*(u.x*u.x)*u.y)*60.75;
  h[26]=(A.x*(u.y*u.y)*(u.z*u.z)+A.y*(u.x*u.x)*(u.z*u.z)+A.z*(u.x*u.x)*(u.y*u.y)+4.0*Ax.x*u.x*u.y*(u.z*u.z)+4.0*Ax.y*u.x*(u.y*u.y)*u.z+4.0*Ax.z*(u.x*u.x)*u.y*u.z)*91.125;
  return hrrFinish(h,rho,u);
}

// ---- MRT collision -------------------------------------------------------------------------------

fn collMRT(f:array<f32,27>,rho:f32,u:vec3f,tau:f32)->array<f32,27>{
  var m=lat27(f);
  for(var axis=0u;axis<3u;axis++){
    let st=lineStride(axis);
    for(var k=0u;k<9u;k++){
      let a=lineStart(axis,k);
      let lo=m[a];let mid=m[a+st];let hi=m[a+2u*st];
      m[a]=lo+mid+hi;m[a+st]=hi-lo;m[a+2u*st]=hi+lo;
    }
  }
  var e:array<f32,27>;
  for(var a=0u;a<3u;a++){for(var b=0u;b<3u;b++){for(var c=0u;c<3u;c++){e[9u*a+3u*b+c]=eqMom(a,b,c,rho,u);}}}
  let r=1.0-1.0/tau;
  let n=vec3f(m[18]-e[18],m[6]-e[6],m[2]-e[2]);
  let t=(n.x+n.y+n.z)/3.0;
  e[18]=e[18]+r*(n.x-t);e[6]=e[6]+r*(n.y-t);e[2]=e[2]+r*(n.z-t);
  e[12]=e[12]+r*(m[12]-e[12]);e[10]=e[10]+r*(m[10]-e[10]);e[4]=e[4]+r*(m[4]-e[4]);
  e[0]=m[0];e[9]=m[9];e[3]=m[3];e[1]=m[1];
  for(var axis=0u;axis<3u;axis++){
    let st=lineStride(axis);
    for(var k=0u;k<9u;k++){
      let a=lineStart(axis,k);
      let m0=e[a];let m1=e[a+st];let m2=e[a+2u*st];
      e[a]=(m2-m1)/2.0;e[a+st]=m0-m2;e[a+2u*st]=(m2+m1)/2.0;
    }
  }
  return dir27(e);
}

// ---- Start of a run ----------------------------------------------------------------------------

// Both copies at the equilibrium of (u, rho), the field entry set to it. Run with the parity-0 and
// then the parity-1 group, so both buffers of the field pair hold it.
fn startCell(i:u32,u:vec3f,rho:f32){
  let c=coord(i);
  for(var q=0u;q<27u;q++){stOut(q,c,eq(q,rho,u));}
  initAB(c);
  fput(i,u,rho);
}

// A new run: the inflow everywhere but in solid cells, at density 1, and no force yet.
@compute @workgroup_size(128)
fn init(@builtin(global_invocation_id) gid:vec3u,@builtin(num_workgroups) nwg:vec3u){
  let i=gid.x+gid.y*nwg.x*128u;
  if(i>=count()||noCellAt(i)){return;}
  var u=vec3f(p.fluid.x,0.0,0.0);
  if(solidIdx(i)){u=vec3f(0.0);}
  startCell(i,u,1.0);
  fstore(i,vec4f(0.0));
}

// A continued flow: the field the run was handed, solid cells at rest.
@compute @workgroup_size(128)
fn init_flow(@builtin(global_invocation_id) gid:vec3u,@builtin(num_workgroups) nwg:vec3u){
  let i=gid.x+gid.y*nwg.x*128u;
  if(i>=count()||noCellAt(i)){return;}
  let f=fget(i);
  var u=f.xyz;
  var rho=f.w;
  if(solidIdx(i)){u=vec3f(0.0);rho=1.0;}
  startCell(i,u,rho);
}

// ---- Wall, bulk and face kernels: override constants ---------------------------------------------

// Output selectors of the step pipelines: OUT writes the force entry, ACC averages it with the one
// already stored (second sub-step of a child level). QR_PART names the part of the work the
// invocations cover; every step pipeline covers the wall list.
override OUT:bool=true;
override ACC:bool=false;
override QR_PART:u32=0u;
// Pass selector of the transfer kernels; the floor snapshot pipelines carry it as well.
override PASS2:bool=false;
// Tunnel faces: TUNNEL2 treats a closed tunnel's inflow and outflow apart, P_OUT fixes the
// outlet density at 1.
override TUNNEL2:bool=false;
override P_OUT:bool=false;
// Wall rules: moving parts, the iMEM model, the dimple limit and the mass correction.
override PRECISE_MOVING:bool=false;
override IMEM:bool=false;
override NO_KUIL:bool=false;
override KUIL_T:f32=0.33333334;
override NO_MASS:bool=false;
override MASS_F:f32=0.85;
// Eddy viscosity: a Smagorinsky floor on levels that are not children.
override COARSE_CS:f32=0.0;
override COARSE_ALL:bool=false;
// Wall laws.
override SPALDING:bool=false;
override LOG_YC:bool=false;
override Y_FIX:f32=0.0;
override Y_LOG:f32=0.5;
override CAP_U:f32=1.5;
override NO_CAP:bool=false;
override PONSIN:bool=false;
override PONSIN_OWN:bool=false;
override YC_OWN:bool=false;
override PC:f32=1.0;
// Sharp edges.
override SHARP_K:f32=1.0;
override KNIK_ON:bool=false;override KNIK_A:f32=25.0;override KNIK_B:f32=90.0;override SHARP_K_A:f32=0.35;override SHARP_K_B:f32=0.35;
override SHARP_FLOW:bool=false;
override SHARP_LEAD:f32=-1.0;override LEAD_DEG:f32=0.0;
override SHARP_APP:bool=false;override APP_LO:f32=0.15;override APP_HI:f32=0.45;override APP_J0:f32=2.0;override APP_J1:f32=8.0;
override SHARP_RAMP:bool=false;
override SHARP_ATTACH:bool=false;override ATT_LO:f32=0.2;override ATT_HI:f32=0.6;
override SHARP_TWO:bool=false;
override SHARP_DIR:bool=false;override DIR_LO:f32=0.5;override DIR_HI:f32=0.9;
override SHARP_TURB:bool=false;override TURB_LO:f32=10.0;override TURB_HI:f32=1000.0;
override SHARP_MIX:f32=-1.0;

// Test bits of the wall laws: 1 laminar friction velocity, 2 spaldUp returns y+, 4 neighbourhood
// velocity = own cell, 8 probe velocity = nearest cell, 16 no non-equilibrium correction, 32 wall
// distance 0.5.
const WDBG=0u;
// Non-equilibrium correction: basis cached per wall record; 1 skips it, 2 also skips collision.
const NC_CACHE=true;
const WALL_DIAG=0u;

// ---- Wall laws: friction velocity ----------------------------------------------------------------

// Lattice viscosity of the level.
fn nuLevel()->f32{return max((p.fluid.y-0.5)/3.0,1e-12);}
// Spalding's law as f(u+, y+) = 0 with the exponential's argument capped at 30.
fn spaldF(up:f32,yp:f32)->f32{let k=min(0.41*up,30.0);return up+0.11787*(exp(k)-1.0-k-k*k/2.0-k*k*k/6.0)-yp;}
fn utauSpalding(s:f32,y:f32,nu:f32)->f32{
  var lo=max(s*1e-4,1e-9);
  var hi=2.0*max(s,sqrt(nu*s/max(y,1e-6)));
  for(var k=0;k<40;k++){let t=sqrt(lo*hi);if(spaldF(s/t,y*t/nu)>0.0){lo=t;}else{hi=t;}}
  return sqrt(lo*hi);
}
// Friction velocity for tangential speed s at height y: Spalding's law, or the viscous sublayer
// below y+ = 11 and ten fixed-point steps of the log law above.
fn utau(s:f32,y:f32)->f32{
  let nu=nuLevel();
  let t0=sqrt(nu*s/y);
  if((WDBG&1u)!=0u){return t0;}
  if(SPALDING){return utauSpalding(s,y,nu);}
  if(y*t0/nu<11.0){return t0;}
  var t=t0;
  for(var k=0;k<10;k++){t=s/(2.439*log(max(y*t/nu,11.0))+5.2);}
  return t;
}
// Inverse of Spalding's law: u+ at y+ by 30 halvings of [0, max(y+, 1)].
fn spaldUp(yp:f32)->f32{
  if((WDBG&2u)!=0u){return yp;}
  var lo=0.0;
  var hi=max(yp,1.0);
  for(var k=0;k<30;k++){let m=(lo+hi)*0.5;if(spaldF(m,yp)>0.0){hi=m;}else{lo=m;}}
  return (lo+hi)*0.5;
}
// u+ at y+ by the active law: Spalding's, or the viscous sublayer below 11 and the log law above.
fn wlUpEq(yp:f32)->f32{
  if(SPALDING){return spaldUp(yp);}
  if(yp<11.0){return yp;}
  return 2.439*log(yp)+5.2;
}
// Adverse-pressure-gradient law after Afzal: the velocity at height y for friction velocity t and
// K = y p'.
fn wlU3(t:f32,y:f32,K:f32,nu:f32)->f32{
  let q=sqrt(1.0+K/(t*t));
  return t*(wlUpEq(y*t/nu)+4.878*(q-1.0-log((q+1.0)*0.5)));
}
// Friction velocity by the Afzal law; 0 where the pressure gradient alone carries the speed
// (separated flow).
fn wlTau3(s:f32,y:f32,dp:f32,nu:f32)->f32{
  let t0=utau(s,y);
  if(!(dp>0.0)){return t0;}
  let K=y*dp;
  if(s<=4.878*sqrt(K)){return 0.0;}
  var lo=max(t0*1e-6,1e-9);
  var hi=max(t0,lo);
  if(wlU3(lo,y,K,nu)>=s){return lo;}
  for(var k=0;k<32;k++){let m=sqrt(lo*hi);if(wlU3(m,y,K,nu)<s){lo=m;}else{hi=m;}}
  return sqrt(lo*hi);
}
// Pressure-gradient-extended law: the wall unit stretched by A = 1 + K / t^2.
fn wlU4(t:f32,y:f32,K:f32,nu:f32)->f32{let A=1.0+K/(t*t);return t*wlUpEq(y*t/(nu*A));}
fn wlTau4(s:f32,y:f32,dp:f32,nu:f32)->f32{
  let t0=utau(s,y);
  if(!(dp>0.0)){return t0;}
  let K=y*dp;
  var lo=max(t0*0.5,1e-9);
  var hi=2.0*max(t0,1e-9);
  for(var k=0;k<40;k++){if(wlU4(hi,y,K,nu)>=s){break;}lo=hi;hi=2.0*hi;}
  for(var k=0;k<32;k++){let m=sqrt(lo*hi);if(wlU4(m,y,K,nu)<s){lo=m;}else{hi=m;}}
  return sqrt(lo*hi);
}
// x^(1/3) for x >= 0, exactly 0 at 0 (pow is undefined there).
fn cbrtPos(x:f32)->f32{if(x<=0.0){return 0.0;}return pow(x,1.0/3.0);}
// x^1.5 for x >= 0 without pow at 0.
fn pow15(x:f32)->f32{return x*sqrt(x);}
// Integrand of Duprat's law in the mixed wall unit y*.
fn dupF(ys:f32,a:f32,b:f32,sg:f32)->f32{
  let d=1.0-exp(-ys/(1.0+17.0*a*a*a));
  let nut=0.41*ys*pow(max(a+ys*b,1e-12),0.78)*d*d;
  return (a+sg*ys*b)/(1.0+nut);
}
// Velocity at height y by Duprat's law for friction velocity ut and pressure velocity up of sign
// sg: the linear start below y* = 0.01, then 24 trapezoids on a geometric grid.
fn dupU(ut:f32,up:f32,sg:f32,y:f32,nu:f32)->f32{
  let utp=sqrt(ut*ut+up*up);
  if(utp<1e-12){return 0.0;}
  let a=ut*ut/(utp*utp);
  let b=pow15(max(1.0-a,0.0));
  let ys=y*utp/nu;
  let y0=min(0.01,ys);
  var u=y0*(a+sg*0.5*y0*b);
  if(ys<=y0){return utp*u;}
  let r=pow(ys/y0,1.0/24.0);
  var x0=y0;
  for(var k=0;k<24;k++){let x1=x0*r;u+=0.5*(x1-x0)*(dupF(x0,a,b,sg)+dupF(x1,a,b,sg));x0=x1;}
  return utp*u;
}
// Friction velocity by Duprat's law: 0 when the pressure part alone reaches s, s when even u_tau =
// s does not.
fn dupTau(s:f32,y:f32,dp:f32,nu:f32)->f32{
  let up=cbrtPos(abs(nu*dp));
  let sg=sign(dp);
  if(dupU(0.0,up,sg,y,nu)>=s){return 0.0;}
  var lo=0.0;
  var hi=s;
  if(dupU(hi,up,sg,y,nu)<s){return hi;}
  for(var k=0;k<12;k++){let m=(lo+hi)*0.5;if(dupU(m,up,sg,y,nu)<s){lo=m;}else{hi=m;}}
  return (lo+hi)*0.5;
}
// Thin-boundary-layer profile: grid heights y_0 = 0 ... y_17 = h stretched by 1.5 per step.
fn tbleY(k:u32,h:f32)->f32{return h*(pow(1.5,f32(k))-1.0)/(pow(1.5,17.0)-1.0);}
fn tbleNu(y:f32,ut:f32,nu:f32)->f32{let d=1.0-exp(-y*ut/(17.0*nu));return nu+0.41*y*ut*d*d;}
// One implicit unit time step of the profile u_1 ... u_16 (u_0 = 0 at the wall, u_17 = us) under
// the forcing F; an empty profile starts from the 1/7 power law. Returns u_tau^2 = nu u_1 / y_1.
fn tbleStep(rec:ptr<function,array<f32,16>>,us:f32,F:f32,h:f32,nu:f32)->f32{
  if((*rec)[15]<=0.0&&(*rec)[0]<=0.0){
    for(var k=1u;k<17u;k++){(*rec)[k-1u]=us*pow(tbleY(k,h)/h,1.0/7.0);}
  }
  let y1=tbleY(1u,h);
  let ut0=sqrt(max(nu*(*rec)[0]/y1,1e-20));
  var cp:array<f32,16>;
  var dp:array<f32,16>;
  for(var k=1u;k<17u;k++){
    let ym=tbleY(k-1u,h);let yk=tbleY(k,h);let yp=tbleY(k+1u,h);
    let dl=(yp-ym)*0.5;
    let ke=tbleNu((yk+yp)*0.5,ut0,nu)/(yp-yk)/dl;
    let kw=tbleNu((ym+yk)*0.5,ut0,nu)/(yk-ym)/dl;
    var rhs=(*rec)[k-1u]-F;
    var c=-ke;
    if(k==16u){rhs+=ke*us;c=0.0;}
    let a=select(-kw,0.0,k==1u);
    var bb=1.0+ke+kw;
    if(k>1u){bb-=a*cp[k-2u];rhs-=a*dp[k-2u];}
    cp[k-1u]=c/bb;
    dp[k-1u]=rhs/bb;
  }
  (*rec)[15]=dp[15];
  for(var k=15u;k>0u;k--){(*rec)[k-1u]=dp[k-1u]-cp[k-1u]*(*rec)[k];}
  return nu*(*rec)[0]/y1;
}

// ---- Wall laws: near-wall measurements -------------------------------------------------------------

// Previous-step velocity of a cell inside the level, or across the symmetry plane its mirror with
// u_z negated; `ok` is false outside the level and for solid cells.
struct NearVel{u:vec3f,ok:bool,}
fn nearVel(c0:vec3i)->NearVel{
  var c=c0;
  var sz=1.0;
  if(symOn()&&c.z<0){c.z=-c.z-1;sz=-1.0;}
  if(!inBox(c)){return NearVel(vec3f(0.0),false);}
  let j=cellIdx(c);
  if(solidIdx(j)){return NearVel(vec3f(0.0),false);}
  let v=previous(j).xyz;
  return NearVel(vec3f(v.x,v.y,sz*v.z),true);
}
// Weighted mean of the fluid neighbourhood's previous velocities, weight (2-|dx|)(2-|dy|)(2-|dz|);
// with a normal n only the offsets in the tangent plane |d.n| <= 0.5. The cell's own velocity when
// the weight found is below 0.5.
fn velMean(c:vec3i,i:u32,n:vec3f,plane:bool)->vec3f{
  var sum=vec3f(0.0);
  var wt=0.0;
  for(var dz=-1;dz<=1;dz++){for(var dy=-1;dy<=1;dy++){for(var dx=-1;dx<=1;dx++){
    let d=vec3i(dx,dy,dz);
    if(plane&&abs(dot(vec3f(d),n))>0.5){continue;}
    let v=nearVel(c+d);
    if(!v.ok){continue;}
    let w=f32((2-abs(dx))*(2-abs(dy))*(2-abs(dz)));
    sum+=w*v.u;
    wt+=w;
  }}}
  if(wt<0.5){return previous(i).xyz;}
  return sum/wt;
}
fn velWall(c:vec3i,i:u32)->vec3f{
  if((WDBG&4u)!=0u){return previous(i).xyz;}
  return velMean(c,i,vec3f(0.0),false);
}
// The velocity the wall law sees, by WV_MODE: 1 the cell's own, 2 the tangent-plane mean (the full
// mean without a normal), else the neighbourhood mean.
fn velWallM(c:vec3i,i:u32,m:u32)->vec3f{
  if(WV_MODE==1u){return previous(i).xyz;}
  if(WV_MODE==2u){
    let n=wallNormal(m);
    if(length(n)>=0.3&&(WDBG&4u)==0u){return velMean(c,i,normalize(n),true);}
  }
  return velWall(c,i);
}
// Trilinear previous velocity at x (cell centres at whole coordinates): corners mirrored and
// clamped as velAt, solid corners left out and the weights renormalised; 0 below a weight of 1e-4.
fn velTri(x:vec3f)->vec3f{
  if((WDBG&8u)!=0u){return velAt(vec3i(round(x)));}
  let b=vec3i(floor(x));
  let f=x-floor(x);
  var sum=vec3f(0.0);
  var wt=0.0;
  for(var k=0u;k<8u;k++){
    let o=vec3i(i32(k&1u),i32((k>>1u)&1u),i32((k>>2u)&1u));
    let w=select(1.0-f.x,f.x,o.x==1)*select(1.0-f.y,f.y,o.y==1)*select(1.0-f.z,f.z,o.z==1);
    var cc=b+o;
    if(symOn()&&cc.z<0){cc.z=-cc.z-1;}
    cc=clamp(cc,vec3i(0),vec3i(p.dims.xyz)-vec3i(1));
    if(solidIdx(cellIdx(cc))){continue;}
    sum+=w*velAt(b+o);
    wt+=w;
  }
  if(wt<1e-4){return vec3f(0.0);}
  return sum/wt;
}
// Wall distance of a cell along its unit normal n: the nearest solid link against n, scaled by its
// link fraction, clamped to [0.05, 1.5]; 0.5 without such a link.
fn wallDistN(c:vec3i,i:u32,m:u32,n:vec3f)->f32{
  if((WDBG&32u)!=0u){return 0.5;}
  var y=9.0;
  var found=false;
  for(var q=1u;q<27u;q++){
    let en=-dot(vec3f(dirs[q]),n);
    if(en<0.3){continue;}
    var nb=c+dirs[q];
    if(symOn()&&nb.z<0){nb.z=-nb.z-1;}
    if(!(inBox(nb)&&solidIdx(cellIdx(nb)))){continue;}
    y=min(y,linkFraction(opposite[q],m)*en);
    found=true;
  }
  if(!found){return 0.5;}
  return clamp(y,0.05,1.5);
}
// The wall-geometry record of wall record m - 2: 20 words after the 80 words per wall cell of the
// correction basis.
fn wcBase(m:u32)->u32{return 80u*(arrayLength(&ncache)/100u)+20u*(m-2u);}
fn wcYc(c:vec3i,i:u32,m:u32,n:vec3f)->f32{
  if(!WCACHE||m<2u){return wallDistN(c,i,m,n);}
  let b=wcBase(m);
  let w=ncache[b];
  if(w!=0xffffffffu){return bitcast<f32>(w);}
  let y=wallDistN(c,i,m,n);
  ncache[b]=bitcast<u32>(y);
  return y;
}
// velTri at x with its stencil kept in the wall record: corner indices (bit 31 for a corner mirrored
// across the symmetry plane, all bits for a solid corner) and weights, stored on first use.
fn wcTri(m:u32,x:vec3f)->vec3f{
  if(!WCACHE||m<2u||(WDBG&8u)!=0u){return velTri(x);}
  let b=wcBase(m);
  if(ncache[b+1u]==0xffffffffu){
    let bc=vec3i(floor(x));
    let f=x-floor(x);
    for(var k=0u;k<8u;k++){
      let o=vec3i(i32(k&1u),i32((k>>1u)&1u),i32((k>>2u)&1u));
      let w=select(1.0-f.x,f.x,o.x==1)*select(1.0-f.y,f.y,o.y==1)*select(1.0-f.z,f.z,o.z==1);
      var cc=bc+o;
      var flag=0u;
      if(symOn()&&cc.z<0){cc.z=-cc.z-1;flag=0x80000000u;}
      cc=clamp(cc,vec3i(0),vec3i(p.dims.xyz)-vec3i(1));
      let j=cellIdx(cc);
      ncache[b+2u+2u*k]=select(j|flag,0xffffffffu,solidIdx(j));
      ncache[b+3u+2u*k]=bitcast<u32>(w);
    }
    ncache[b+1u]=0u;
  }
  var sum=vec3f(0.0);
  var wt=0.0;
  for(var k=0u;k<8u;k++){
    let j=ncache[b+2u+2u*k];
    if(j==0xffffffffu){continue;}
    let w=bitcast<f32>(ncache[b+3u+2u*k]);
    var v=previous(j&0x7fffffffu).xyz;
    if((j&0x80000000u)!=0u){v.z=-v.z;}
    sum+=w*v;
    wt+=w;
  }
  if(wt<1e-4){return vec3f(0.0);}
  return sum/wt;
}

// ---- Sharp edges ---------------------------------------------------------------------------------

fn normalWord(k:u32)->vec4f{let w=wnorm[k];return vec4f(s8(w,0u),s8(w,1u),s8(w,2u),s8(w,3u));}
// The second normal word of the two-word layout: the edge direction.
fn edgeWord(m:u32)->vec3f{if(m<2u){return vec3f(0.0);}return normalWord(2u*(m-2u)+1u).xyz;}
fn wallNormal(m:u32)->vec3f{return wallNormal4(m).xyz;}
// Unit vector from the cell towards the solid cells around it; 0 when they balance out.
fn bodyDir(c:vec3i)->vec3f{
  var s=vec3f(0.0);
  for(var dz=-1;dz<=1;dz++){for(var dy=-1;dy<=1;dy++){for(var dx=-1;dx<=1;dx++){
    let d=vec3i(dx,dy,dz);
    let nb=c+d;
    if(inBox(nb)&&solidIdx(cellIdx(nb))){s+=vec3f(d);}
  }}}
  let l=length(s);
  if(l<1e-6){return vec3f(0.0);}
  return s/l;
}
// Weight by the streamwise speed found along the edge line, j = APP_J0 ... APP_J1 cells away.
fn appW(c:vec3i,m:u32)->f32{
  let t=edgeWord(m);
  if(dot(t,t)<0.25){return 1.0;}
  var sum=0.0;
  var n=0u;
  for(var j=i32(APP_J0);j<=i32(APP_J1);j++){
    let x=c+vec3i(round(f32(j)*t));
    if(!inBox(x)){continue;}
    let k=cellIdx(x);
    if(solidIdx(k)){continue;}
    sum+=previous(k).x;
    n++;
  }
  if(n==0u){return 1.0;}
  return clamp((sum/f32(n)/max(p.fluid.x,1e-6)-APP_LO)/max(APP_HI-APP_LO,1e-3),0.0,1.0);
}
// Full strength of the edge rules at SHARP_N0 cells per reference length or fewer, none from
// SHARP_N1 on.
fn sharpResW()->f32{
  if(!SHARP_RES){return 1.0;}
  return clamp((SHARP_N1-p.fluid.w)/max(SHARP_N1-SHARP_N0,1.0),0.0,1.0);
}
fn attachW(u:vec3f)->f32{return clamp((u.x/max(p.fluid.x,1e-6)-ATT_LO)/max(ATT_HI-ATT_LO,1e-3),0.0,1.0);}
fn flowW(u:vec3f,e:vec3f,uu:f32)->f32{let a=dot(u,e);return clamp(1.0-a*a/uu,0.0,1.0);}
fn log10f(x:f32)->f32{return log(x)/log(10.0);}
// Two-word rule: the tangential part blended towards the component along the edge by the
// sharpness s of the cell.
fn tanW(c:vec3i,i:u32,m:u32)->vec3f{
  let u=velWall(c,i);
  let w0=wallNormal4(m);
  let n=w0.xyz;
  let s=clamp(w0.w,0.0,1.0);
  let e=edgeWord(m);
  let un=u-dot(u,n)*n;
  if(s<=0.0){return un;}
  var k=min(SHARP_K,1.0)*s;
  let uu=max(dot(u,u),1e-20);
  if(SHARP_MIX>=0.0){
    var k0=SHARP_K;
    if(SHARP_FLOW){k0*=flowW(u,e,uu);}
    var r=mix(u,dot(u,e)*e,min(k0,1.0));
    if(dot(e,e)<0.25){r=vec3f(0.0);}
    return mix(un,r,clamp(SHARP_MIX*s,0.0,1.0));
  }
  if(SHARP_FLOW){k*=flowW(u,e,uu);}
  if(SHARP_ATTACH){k*=attachW(u);}
  if(SHARP_DIR){k*=clamp((u.x/sqrt(uu)-DIR_LO)/max(DIR_HI-DIR_LO,1e-3),0.0,1.0);}
  if(SHARP_TURB){
    let rt=max(wlmNu(i),0.0)/max(nuLevel(),1e-12);
    let a=log10f(max(rt,1e-6));
    k*=1.0-clamp((a-log10f(TURB_LO))/max(log10f(TURB_HI)-log10f(TURB_LO),1e-3),0.0,1.0);
  }
  return mix(un,dot(u,e)*e,clamp(k,0.0,1.0));
}
// The tangential velocity the wall laws see: the part along the wall on a smooth wall; at a sharp
// edge the velocity blended towards its component along the edge, so the law does not brake the
// flow across the edge.
fn wallTangent(c:vec3i,i:u32,m:u32)->vec3f{
  if(SHARP_TWO&&m>=2u){return tanW(c,i,m);}
  let w4=wallNormal4(m);
  let d=w4.xyz;
  if(dot(d,d)<0.25){return vec3f(0.0);}
  let u=velWallM(c,i,m);
  let ud=dot(u,d)*d;
  if(w4.w<=0.5){return u-ud;}
  if(KNIK_ON||SHARP_FLOW||SHARP_RAMP||SHARP_ATTACH||SHARP_APP||SHARP_LEAD>=0.0){
    let th=(w4.w*127.0-64.0)/63.0*180.0;
    var k=SHARP_K;
    if(SHARP_ATTACH){k*=attachW(u);}
    if(SHARP_RAMP){k*=clamp((w4.w*127.0-64.0)/63.0,0.0,1.0);}
    if(KNIK_ON){k=mix(SHARP_K_A,SHARP_K_B,clamp((th-KNIK_A)/max(KNIK_B-KNIK_A,1.0),0.0,1.0));}
    if(SHARP_LEAD>=0.0){
      var wk=1.0;
      if(LEAD_DEG>0.0){wk=clamp((th-LEAD_DEG)/20.0,0.0,1.0);}
      k=mix(k,SHARP_LEAD,clamp(2.0*bodyDir(c).x,0.0,1.0)*wk);
    }
    if(SHARP_APP){k*=appW(c,m);}
    if(SHARP_FLOW){k*=flowW(u,d,max(dot(u,u),1e-20));}
    return mix(u,ud,min(k,1.0));
  }
  if(SHARP_K>=1.0){return ud;}
  return mix(u,ud,SHARP_K);
}
// The cell's own tangential previous velocity: along the wall, along the edge at a sharp edge, and
// with SHARP_RES and SHARP_TWO the two blended by sharpness and resolution.
fn ownTangent(i:u32,m:u32)->vec3f{
  let uo=previous(i).xyz;
  let w4=wallNormal4(m);
  var d=w4.xyz;
  if(dot(d,d)<0.25){return vec3f(0.0);}
  d=normalize(d);
  if(SHARP_RES&&SHARP_TWO){
    let e=edgeWord(m);
    return mix(uo-dot(uo,d)*d,dot(uo,e)*e,clamp(w4.w,0.0,1.0)*sharpResW());
  }
  if(w4.w>0.5){return dot(uo,d)*d;}
  return uo-dot(uo,d)*d;
}

// ---- Wall laws: slip velocities ----------------------------------------------------------------------

// Shortening of a slip velocity of length s so it never exceeds CAP_U times the inflow speed.
fn slipCap(s:f32)->f32{if(NO_CAP){return 1.0;}return min(1.0,CAP_U*p.fluid.x/s);}
// The log-law slip of u_t at height y: what is left after the wall shear of u_tau^2.
fn slipAt(ut:vec3f,s:f32,y:f32)->vec3f{let t=utau(s,y);return ut*slipCap(s)*max(0.0,1.0-3.0*t*t/s);}
fn wallVelT(ut:vec3f)->vec3f{
  let s=length(ut);
  if(s<1e-9){return vec3f(0.0);}
  let mode=wallMode();
  if(mode==5u){return ut*slipCap(s);}
  if(mode==2u){return p.wall.y*ut*slipCap(s);}
  return slipAt(ut,s,Y_LOG);
}
// The unit normal of a wall record, or 0 when it is shorter than 0.3.
fn unitNormal(m:u32)->vec3f{let n=wallNormal(m);if(length(n)<0.3){return vec3f(0.0);}return normalize(n);}
fn wallVelYc(ut:vec3f,i:u32,c:vec3i,m:u32)->vec3f{
  let n=unitNormal(m);
  if(all(n==vec3f(0.0))){return wallVelT(ut);}
  let s=length(ut);
  if(s<1e-9){return vec3f(0.0);}
  return slipAt(ut,s,wcYc(c,i,m,n));
}
// The law evaluated with the velocity of a probe Y_FIX cells from the wall.
fn wallVelFix(ut:vec3f,i:u32,c:vec3i,m:u32)->vec3f{
  let n=unitNormal(m);
  if(all(n==vec3f(0.0))){return wallVelT(ut);}
  let s=length(ut);
  if(s<1e-9){return vec3f(0.0);}
  let yc=wcYc(c,i,m,n);
  let up=wcTri(m,vec3f(c)+n*(Y_FIX-yc));
  let upt=up-dot(up,n)*n;
  let t=utau(max(length(upt),1e-9),Y_FIX);
  return ut*slipCap(s)*max(0.0,1.0-3.0*t*t/s);
}
// Viscosity-based slip: the wall shear against the effective viscosity of the cell.
fn wallVelP(ut:vec3f,i:u32,c:vec3i,m:u32)->vec3f{
  let s=length(ut);
  if(s<1e-9){return vec3f(0.0);}
  let nue=max(nuLevel()+wlmNu(i),1e-12);
  var y=0.5;
  let n=unitNormal(m);
  if(YC_OWN&&any(n!=vec3f(0.0))){y=wcYc(c,i,m,n);}
  let t=utau(s,select(Y_LOG,y,YC_OWN));
  return ut*slipCap(s)*max(0.0,1.0-PC*y*t*t/(nue*s));
}

// The wall velocity a moving-wall cell injects at its links: with the iMEM model only the mixing
// zone's (the model supplies the wall terms), else the slip of the wall-function mode.
fn cellWallVelocity(c:vec3i,i:u32)->vec3f{
  if(IMEM){return imemWallVelocity(c,i);}
  let m=compactMask_mask(i);
  if(PONSIN){
    var ut=vec3f(0.0);
    if(PONSIN_OWN){ut=ownTangent(i,m);}else{ut=wallTangent(c,i,m);}
    return wallVelP(ut,i,c,m);
  }
  let ut=wallTangent(c,i,m);
  if(Y_FIX>0.0){return wallVelFix(ut,i,c,m);}
  if(LOG_YC){return wallVelYc(ut,i,c,m);}
  return wallVelT(ut);
}

// ---- Eddy viscosity --------------------------------------------------------------------------------

fn isChild()->bool{return p.plo.w>0.5;}
fn hasChild()->bool{return p.clo.w>0.5;}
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
fn frob(m:mat3x3<f32>)->f32{return dot(m[0],m[0])+dot(m[1],m[1])+dot(m[2],m[2]);}
// Column k: the central difference of the previous velocity along axis k (one-sided by half at
// the faces, where velAt clamps).
fn velGrad(c:vec3i)->mat3x3<f32>{
  let x=vec3i(1,0,0);let y=vec3i(0,1,0);let z=vec3i(0,0,1);
  return mat3x3<f32>((velAt(c+x)-velAt(c-x))*0.5,(velAt(c+y)-velAt(c-y))*0.5,(velAt(c+z)-velAt(c-z))*0.5);
}
// WALE eddy viscosity with a filter width of one cell.
fn waleNu(G:mat3x3<f32>,cw:f32)->f32{
  let G2=G*G;
  let t=(G2[0][0]+G2[1][1]+G2[2][2])/3.0;
  let S=(G+transpose(G))*0.5;
  let Sd=(G2+transpose(G2))*0.5-mat3x3<f32>(t,0.0,0.0,0.0,t,0.0,0.0,0.0,t);
  let a=max(frob(S),1e-30);
  let b=max(frob(Sd),1e-30);
  return cw*cw*pow(b,1.5)/(pow(a,2.5)+pow(b,1.25));
}
// The norm of the non-equilibrium stress per unit density.
fn stressNorm(pn:PiNeq,rho:f32)->f32{return sqrt(2.0*(dot(pn.diag,pn.diag)+2.0*dot(pn.cross,pn.cross)))/rho;}
// Smagorinsky constant of a cell with length factor ls, floored on levels that are not children.
fn lesCs(ls:f32)->f32{
  var cs=p.model.z*ls;
  if(COARSE_CS>0.0&&(!isChild()||(COARSE_ALL&&hasChild()))){cs=max(cs,COARSE_CS);}
  return cs;
}
// Closed form of the Smagorinsky relaxation time.
fn tauSmag(tm:f32,cs:f32,norm:f32)->f32{return 0.5*(tm+sqrt(tm*tm+18.0*cs*cs*norm));}
// Whether the eddy viscosity reads the velocity gradient (model.w bit 0), and whether WALE is on.
fn gradOn()->bool{return (u32(p.model.w+0.5)&1u)!=0u;}
fn waleOn()->bool{return u32(p.model.x+0.5)==1u;}
// The gradient the WALE model sees: zero unless bit 0 of model.w asks for it.
fn gradIf(G:mat3x3<f32>)->mat3x3<f32>{if(gradOn()){return G;}return mat3x3<f32>();}
// SA eddy viscosity of cell i: half i mod 2 of word i/2 of wlm; 0 without the SA model.
fn wlmNu(i:u32)->f32{if(p.wall.z<=1.5){return 0.0;}return unpack2x16float(wlm[i>>1u])[i&1u];}
fn tauSA(i:u32,tau:f32)->f32{if(p.wall.z>1.5&&p.body.w>2.5){return max(tau,p.fluid.y+3.0*wlmNu(i));}return tau;}
// The relaxation time of a cell: Smagorinsky on the stress norm with its constant scaled by
// csDamp, or WALE with a Smagorinsky floor, never below the SA eddy viscosity. G is the gradient
// the eddy viscosity sees (zero when model.w leaves it off).
fn eddyTau(c:vec3i,i:u32,rho:f32,pn:PiNeq,G:mat3x3<f32>,csDamp:f32)->f32{
  let norm=stressNorm(pn,rho);
  let ls=lesScale(c);
  let tm=p.fluid.y;
  var tau=tauSmag(tm,lesCs(ls)*csDamp,norm);
  if(waleOn()){tau=max(tm+3.0*waleNu(G,0.5*ls),0.5*(tm+sqrt(tm*tm+18.0*.01*ls*ls*norm)));}
  return tauSA(i,tau);
}

// ---- Wall step: boundary rules ---------------------------------------------------------------------

// Direction number of the lattice index 9 (e_x + 1) + 3 (e_y + 1) + (e_z + 1).
const MIRQ=array<u32,27>(20u,8u,22u,12u,2u,14u,24u,10u,25u,16u,4u,18u,6u,0u,5u,17u,3u,15u,26u,9u,23u,13u,1u,11u,21u,7u,19u);
// The nine downward directions (e_y = -1), the order of a floor record.
const YDN=array<u32,9>(4u,8u,9u,16u,18u,20u,22u,23u,26u);
// The direction whose vector is e_q multiplied by f component by component (each +1 or -1).
fn mirror(q:u32,f:vec3i)->u32{let e=dirs[q]*f+vec3i(1);return MIRQ[u32(9*e.x+3*e.y+e.z)];}

fn symOn()->bool{return p.test.x>0.5;}
fn hasFloor()->bool{return p.test.y>0.5;}
fn slipFloor()->bool{return p.test.y>1.5;}
fn wallMode()->u32{return u32(round(max(p.wall.x,0.0)));}
fn wallMoves()->bool{let m=wallMode();return m==1u||m==2u||m==5u;}
fn wheelCount()->u32{return u32(p.wh[0].x+0.5);}

// Wall list: a count, then the cell indices, from word off2.w of the links.
fn wallCount()->u32{return links[p.off2.w];}
fn wallCell(k:u32)->u32{return links[p.off2.w+1u+k];}
// The floor records of a slip floor: the last nx * nz records of the boundary posts.
fn floorRec(col:u32)->u32{return arrayLength(&boundaryPost)-27u*p.dims.x*p.dims.z+27u*col;}
// Rounds a population as its 16-bit code holds it.
fn qz(q:u32,v:f32)->f32{return abEnc(q,v)/32768.0+weight(q);}

// Link fraction of direction q from wall record m - 2: byte q of its seven words, read as
// (byte + 0.5) / 256; 0.5 without smooth link fractions.
fn linkFraction(q:u32,m:u32)->f32{
  if(m<2u||((u32(p.model.w+0.5)>>1u)&1u)==0u){return 0.5;}
  let w=links[7u*(m-2u)+(q>>2u)];
  return (f32((w>>(8u*(q&3u)))&0xffu)+0.5)/256.0;
}
// The flips of a pull from prev at the tunnel walls (-1 on a reflected axis); the symmetry plane
// is no tunnel wall.
fn tunnelFlip(prev:vec3i)->vec3i{
  let n=vec3i(p.dims.xyz);
  let sm=p.test.z;
  var f=vec3i(1);
  if(sm>0.5&&sm<1.5&&(prev.y>=n.y||(prev.y<0&&!hasFloor()))){f.y=-1;}
  if(sm>0.5&&(prev.z<0||prev.z>=n.z)){f.z=-1;}
  return f;
}
// Whether the upstream cell of a link is solid; across the symmetry plane its mirror cell.
fn upstreamSolid(prev:vec3i)->bool{
  var s=prev;
  if(symOn()&&s.z<0){s.z=-s.z-1;}
  return inBox(s)&&solidIdx(cellIdx(s));
}

// Per-cell accumulators of the wall step.
struct WallAcc{force:vec3f,touch:bool,links:u32,av:vec3f,wsum:f32,inj:f32,kq:f32,}
var<private> wa:WallAcc;
// The cell's populations, density and momentum while it is stepped, and per link the velocity
// term and its coefficient.
var<private> fc:array<f32,27>;
var<private> rhoC:f32;
var<private> jC:vec3f;
var<private> wDelta:array<f32,27>;
var<private> wCoef:array<f32,27>;
// Status of the cell's non-equilibrium correction (0 when it did not run).
var<private> ncStatus:u32;

// Rotating wheels and moving parts also move a cell's walls. Per wall cell: the rotation
// velocity of the wheel it lies at (w = 1 for a wheel cell) and the velocity of the first moving
// part whose box holds it (w = 1 for a moving cell).
var<private> wheelV:vec4f;
var<private> partV:vec4f;
// wh[16] is the shared slot (local-refinement handles, wall-model gain and probe height) only
// below eight wheels: with eight it holds the eighth wheel's angular velocity and half width,
// and the readers of the slot then see zeros, their defaults.
fn whShared()->vec4f{if(p.wh[0].x<7.5){return p.wh[16];}return vec4f(0.0);}
// Wheel j: centre in level cells and radius (A), angular velocity and half width (B).
fn wheelA(j:u32)->vec4f{return p.wh[1u+2u*j];}
fn wheelB(j:u32)->vec4f{return p.wh[2u+2u*j];}
// The rotation velocity at a wall cell near a turning wheel, with w = 1; 0 for none. The three
// rows above a floor never turn with a wheel: the contact patch belongs to the floor.
// A cell's position along the axis of turning wheel j and its distance from that axis.
fn wheelHR(j:u32,c:vec3f)->vec2f{
  let B=wheelB(j);
  let a=B.xyz/length(B.xyz);
  let r=c-wheelA(j).xyz;
  let h=dot(r,a);
  return vec2f(h,length(r-h*a));
}
fn wheelTurns(j:u32)->bool{return length(wheelB(j).xyz)>0.0;}
fn wheelVel(c:vec3f)->vec4f{
  if(hasFloor()&&c.y<3.0){return vec4f(0.0);}
  let n=min(wheelCount(),8u);
  for(var j=0u;j<n;j++){
    if(!wheelTurns(j)){continue;}
    let hr=wheelHR(j,c);
    if(abs(hr.x)<=wheelB(j).w+1.5&&hr.y<=wheelA(j).w+1.5){return vec4f(cross(wheelB(j).xyz,c-wheelA(j).xyz),1.0);}
  }
  return vec4f(0.0);
}
// The wheel whose tyre zone holds a cell, or -1.
fn wheelAt(s:vec3f)->i32{
  let n=min(wheelCount(),8u);
  for(var j=0u;j<n;j++){
    if(!wheelTurns(j)){continue;}
    let hr=wheelHR(j,s);
    let R=wheelA(j).w;
    if(abs(hr.x)<=wheelB(j).w+0.5&&hr.y>=R*0.7&&hr.y<=R+0.5){return i32(j);}
  }
  return -1;
}
// The rigid velocity of the first moving part (of at most four) whose box holds the cell, with
// w = 1; 0 outside every box.
fn pr_moving_velocity(c:vec3f)->vec4f{
  let x=vec4f(c,1.0);
  let n=min(u32(max(precise_moving.v[0].x,0.0)+0.5),4u);
  for(var k=0u;k<n;k++){
    let b=1u+8u*k;
    let q=vec3f(dot(precise_moving.v[b],x),dot(precise_moving.v[b+1u],x),dot(precise_moving.v[b+2u],x));
    if(all(q>=precise_moving.v[b+3u].xyz)&&all(q<=precise_moving.v[b+4u].xyz)){
      return vec4f(dot(precise_moving.v[b+5u],x),dot(precise_moving.v[b+6u],x),dot(precise_moving.v[b+7u],x),1.0);
    }
  }
  return vec4f(0.0);
}
// The upstream cell of direction q, across the symmetry plane its mirror cell.
fn upstreamCell(c:vec3i,q:u32)->vec3i{var s=c-dirs[q];if(symOn()&&s.z<0){s.z=-s.z-1;}return s;}
// Sets the wheel and moving-part velocities of a wall cell. A cell that also touches a solid
// cell outside every tyre zone is a body cell, not a wheel cell.
fn movingWallCell(c:vec3i){
  wheelV=vec4f(0.0);
  partV=vec4f(0.0);
  let cf=vec3f(c);
  if(p.wh[0].x>0.5){
    wheelV=wheelVel(cf);
    if(wheelV.w>0.5){
      for(var q=1u;q<27u;q++){
        let s=upstreamCell(c,q);
        if(inBox(s)&&solidIdx(cellIdx(s))&&wheelAt(vec3f(s))<0){wheelV=vec4f(0.0);break;}
      }
    }
  }
  if(PRECISE_MOVING&&precise_moving.v[0].x>0.5){partV=pr_moving_velocity(cf);}
}
fn wheelCell(c:vec3i)->bool{return wheelV.w>0.5;}
fn partCell(c:vec3i)->bool{return partV.w>0.5;}
// The wall velocity at link q of fraction d: a link into a tyre turns with its wheel at the wall
// point c - d e_q; another link of a moving cell moves with its part; else the cell's own.
fn linkVelocity(q:u32,c:vec3i,d:f32,uw:vec3f)->vec3f{
  if(wheelV.w>0.5){
    let j=wheelAt(vec3f(upstreamCell(c,q)));
    if(j>=0){return cross(wheelB(u32(j)).xyz,vec3f(c)-d*vec3f(dirs[q])-wheelA(u32(j)).xyz);}
  }
  if(partV.w>0.5){return partV.xyz;}
  return uw;
}
// Whether the cell's wall links carry a velocity term.
fn linksMove(c:vec3i)->bool{return wallMoves()||wheelCell(c)||partCell(c);}
// Wall mode 3 damps the Smagorinsky constant of a cell with a body link by the van Driest factor
// of its wall-law tangential speed.
fn wallCsDamping(c:vec3i,i:u32)->f32{
  let s=length(wallTangent(c,i,compactMask_mask(i)));
  let yp=0.5*utau(max(s,1e-9),0.5)/nuLevel();
  return 1.0-exp(-yp/26.0);
}

// Specular reflection at y = -1/2 from the floor records; bounce-back at the floor's edge or
// above a solid column.
fn floorSlipPull(q:u32,c:vec3i)->f32{
  let qs=mirror(q,vec3i(1,-1,1));
  let sx=c.x-dirs[q].x;
  var sz=c.z-dirs[q].z;
  var qq=qs;
  if(symOn()&&sz<0){sz=-sz-1;qq=mirror(qs,vec3i(1,1,-1));}
  let n=vec3i(p.dims.xyz);
  if(sx>=0&&sx<n.x&&sz>=0&&sz<n.z&&!solidIdx(cellIdx(vec3i(sx,0,sz)))){
    return boundaryPost[floorRec(u32(sx)+p.dims.x*u32(sz))+qq];
  }
  return ppLive(opposite[q],c);
}

// The floor rule of a pull from below the row y = 0: specular reflection on a slip floor, else
// bounce-back carrying the floor's motion.
fn floorPull(q:u32,c:vec3i)->f32{
  if(slipFloor()){return floorSlipPull(q,c);}
  return ppLive(opposite[q],c)+6.0*weight(q)*f32(dirs[q].x)*p.test.w;
}
// The flips f with the symmetry plane's: a pull from z < 0 is reflected in z.
fn symFlip(prev:vec3i,f:vec3i)->vec3i{var g=f;if(symOn()&&prev.z<0){g.z=-1;}return g;}
// A pull reflected on the axes that f flips: the mirrored direction, taken from the cell itself
// along those axes.
fn flipPull(q:u32,c:vec3i,prev:vec3i,f:vec3i)->f32{return postPrev(mirror(q,f),select(prev,c,f<vec3i(0)));}

// Interpolated bounce-back at a body link of direction q, with the moving-wall term and the
// link's momentum exchange.
fn bodyLink(q:u32,c:vec3i,m:u32,uw:vec3f,moves:bool)->f32{
  let qb=opposite[q];
  let own=ppLive(qb,c);
  var d=clamp(linkFraction(q,m),0.001,1.0);
  var nb=c+dirs[q];
  var qn=qb;
  if(symOn()&&nb.z<0){nb.z=-nb.z-1;qn=mirror(qb,vec3i(1,1,-1));}
  if(inBox(nb)&&solidIdx(cellIdx(nb))){d=0.5;}
  var a=own;
  var k=1.0;
  if(d<0.5){a=2.0*d*own+(1.0-2.0*d)*abGet(ODD,qn,nb);}
  else if(d>0.5){a=(own+(2.0*d-1.0)*boundaryPost[(m-2u)*27u+q])/(2.0*d);k=1.0/(2.0*d);}
  wa.touch=true;
  let w=weight(q);
  let e=vec3f(dirs[q]);
  if(moves){
    let ul=linkVelocity(q,c,d,uw);
    let dq=6.0*w*dot(e,ul)*k;
    a+=dq;
    wDelta[q]=dq;
    wCoef[q]=select(dq,6.0*w*k,IMEM);
    wa.av+=2.0*w*e;
    wa.wsum+=w;
    wa.inj+=dq;
    wa.links|=1u<<q;
    let ulen=length(ul);
    if(ulen>1e-12){let ce=dot(e,ul)/ulen;wa.kq+=6.0*w*ce*ce*k;}
  }
  wa.force-=(a+own-2.0*w)*e;
  return a;
}

// What a wall-step cell gathers in direction q (1..26): the floor, body link and tunnel-wall
// rules, else the pull with the cell's dead bits.
fn wallPull(q:u32,c:vec3i,m:u32,bits:u32,uw:vec3f,moves:bool)->f32{
  let prev=c-dirs[q];
  if(prev.y<0&&hasFloor()){return floorPull(q,c);}
  let f=tunnelFlip(prev);
  if(m!=0u&&all(f==vec3i(1))&&upstreamSolid(prev)){return bodyLink(q,c,m,uw,moves);}
  let g=symFlip(prev,f);
  if(any(g!=vec3i(1))){return flipPull(q,c,prev,g);}
  return ldInD(q,c,bits);
}

fn addPop(q:u32,d:f32){
  let e=vec3f(dirs[q]);
  fc[q]+=d;
  rhoC+=d;
  jC+=d*e;
  wa.force-=d*e;
}
fn resetWallAcc(){
  wa=WallAcc(vec3f(0.0),false,0u,vec3f(0.0),0.0,0.0,0.0);
  ncStatus=0u;
  for(var q=0u;q<27u;q++){wDelta[q]=0.0;wCoef[q]=0.0;}
}
fn wallGather(c:vec3i,i:u32,m:u32){
  resetWallAcc();
  let bits=abDeadMask(c,i);
  movingWallCell(c);
  let moves=linksMove(c);
  var uw=vec3f(0.0);
  if(wallMoves()){uw=cellWallVelocity(c,i);}
  fc[0]=ldInD(0u,c,bits);
  rhoC=fc[0];
  jC=vec3f(0.0);
  for(var q=1u;q<27u;q++){
    let a=wallPull(q,c,m,bits,uw,moves);
    fc[q]=a;
    rhoC+=a;
    jC+=a*vec3f(dirs[q]);
  }
}

// ---- Wall step: non-equilibrium link correction ----------------------------------------------------

// Orthonormal basis over the linked directions, vector k at 27 k + q.
var<private> ncb:array<f32,81>;
var<private> ncDirect:bool;

fn s8(w:u32,k:u32)->f32{return max(f32(bitcast<i32>(w<<(24u-8u*k))>>24u)/127.0,-1.0);}
// The first normal word of wall record m - 2 (the first of its two in the two-word layout); zero
// for a cell without a wall record.
fn wallNormal4(m:u32)->vec4f{
  if(m<2u){return vec4f(0.0);}
  var k=m-2u;
  if(SHARP_TWO||SHARP_APP){k=2u*k;}
  return normalWord(k);
}
// The sharp-edge weight of the correction for a cell whose first normal word has weight w.
fn ncEdgeWeight(w:f32)->f32{
  if(SHARP_TWO&&SHARP_MIX>=0.0&&w>0.0){return 1.0-clamp(SHARP_MIX,0.0,1.0);}
  if(SHARP_RES&&SHARP_TWO&&SHARP_MIX<0.0&&w>0.0){return 1.0-clamp(w,0.0,1.0)*sharpResW();}
  return 1.0;
}
fn ncWord(r:u32,q:u32,j:u32)->u32{return 80u*r+1u+3u*(q-1u)+j;}
fn ncB(k:u32,q:u32,r:u32)->f32{if(ncDirect){return bitcast<f32>(ncache[ncWord(r,q,k)]);}return ncb[27u*k+q];}
fn ncComp(e:vec3f,t:vec3f,b:vec3f,j:u32)->f32{if(j==0u){return 1.0;}if(j==1u){return dot(e,t);}return dot(e,b);}

// Classical Gram-Schmidt with one re-orthogonalisation over the candidates sqrt(w_q) (1, e.t, e.b).
fn ncBuild(links0:u32,t:vec3f,b:vec3f)->u32{
  var rank=0u;
  for(var j=0u;j<3u;j++){
    var v:array<f32,27>;
    var n0=0.0;
    for(var q=1u;q<27u;q++){
      if(((links0>>q)&1u)!=0u){v[q]=sqrt(weight(q))*ncComp(vec3f(dirs[q]),t,b,j);n0+=v[q]*v[q];}
    }
    for(var pass=0u;pass<2u;pass++){
      var cf=array<f32,3>(0.0,0.0,0.0);
      for(var k=0u;k<rank;k++){for(var q=1u;q<27u;q++){cf[k]+=v[q]*ncb[27u*k+q];}}
      for(var k=0u;k<rank;k++){for(var q=1u;q<27u;q++){v[q]-=cf[k]*ncb[27u*k+q];}}
    }
    var nn=0.0;
    for(var q=1u;q<27u;q++){nn+=v[q]*v[q];}
    if(nn>1e-12*max(n0,1e-24)){
      let s=1.0/sqrt(nn);
      for(var q=0u;q<27u;q++){ncb[27u*rank+q]=v[q]*s;}
      rank++;
    }
  }
  return rank;
}
// The basis of wall record r, built once and kept in the cache while the geometry is static.
fn ncBasis(r:u32,t:vec3f,b:vec3f)->u32{
  ncDirect=false;
  let cached=NC_CACHE&&!PRECISE_MOVING&&wheelCount()==0u;
  if(cached&&ncache[80u*r]!=0xffffffffu){
    ncDirect=NC_DIRECT;
    if(!NC_DIRECT){
      for(var k=0u;k<3u;k++){for(var q=1u;q<27u;q++){ncb[27u*k+q]=bitcast<f32>(ncache[ncWord(r,q,k)]);}}
    }
    return ncache[80u*r];
  }
  let rank=ncBuild(wa.links,t,b);
  if(cached){
    for(var k=0u;k<3u;k++){for(var q=1u;q<27u;q++){ncache[ncWord(r,q,k)]=bitcast<u32>(select(0.0,ncb[27u*k+q],k<rank));}}
    ncache[80u*r]=rank;
  }
  return rank;
}
// Moves the linked populations 5 % towards the equilibrium of the previous field, changing only
// the momentum normal to the wall. Returns the status: 1 applied, 2 rank below 3, 3 projection not
// clean, 4 sharp edge, 5 no normal.
fn ncCorrect(i:u32,m:u32)->u32{
  let n4=wallNormal4(m);
  if(n4.w>0.5&&!SHARP_TWO){return 4u;}
  if(length(n4.xyz)<0.5){return 5u;}
  let n=normalize(n4.xyz);
  var t=vec3f(0.0);
  if(abs(n.z)<0.9){t=normalize(vec3f(-n.y,n.x,0.0));}else{t=normalize(vec3f(0.0,-n.z,n.y));}
  let b=cross(n,t);
  let r=m-2u;
  let rank=ncBasis(r,t,b);
  if(rank<3u){return 2u;}
  let pv=previous(i);
  var d:array<f32,27>;
  for(var q=1u;q<27u;q++){
    if(((wa.links>>q)&1u)!=0u){d[q]=0.05*(eq(q,pv.w,pv.xyz)-fc[q])/sqrt(weight(q));}
  }
  for(var pass=0u;pass<2u;pass++){
    var cf=array<f32,3>(0.0,0.0,0.0);
    for(var k=0u;k<3u;k++){for(var q=1u;q<27u;q++){if(((wa.links>>q)&1u)!=0u){cf[k]+=d[q]*ncB(k,q,r);}}}
    for(var k=0u;k<3u;k++){for(var q=1u;q<27u;q++){if(((wa.links>>q)&1u)!=0u){d[q]-=cf[k]*ncB(k,q,r);}}}
  }
  var res=vec3f(0.0);
  var total=0.0;
  var s=1.0;
  for(var q=1u;q<27u;q++){
    if(((wa.links>>q)&1u)==0u){continue;}
    d[q]*=sqrt(weight(q));
    let e=vec3f(dirs[q]);
    res+=d[q]*vec3f(1.0,dot(e,t),dot(e,b));
    total+=abs(d[q]);
    if(d[q]<0.0){s=min(s,0.99*max(fc[q],0.0)/(-d[q]));}
  }
  let tol=1e-9+2e-6*total;
  if(any(abs(res)>vec3f(tol))||!(total<1e20)){return 3u;}
  let wgt=ncEdgeWeight(n4.w);
  for(var q=1u;q<27u;q++){if(((wa.links>>q)&1u)!=0u){addPop(q,s*d[q]*wgt);}}
  return 1u;
}

// ---- Wall step: the iMEM wall model ----------------------------------------------------------------

// Per wall cell k the model's state is one block of imemf with a region for each variant that is
// switched on: the velocity coupling (u_v, target, blending state), the time filter, the sharing
// slots, the patch records and the boundary-layer profile. Combined variants so never overwrite
// each other's state; the host sizes the buffer by the same sum.
fn imVelN()->u32{return select(0u,1u,IMEM_VEL);}
fn imTfN()->u32{return select(0u,1u,IMEM_TF>0.0);}
fn imShN()->u32{return select(0u,1u,IMEM_SHARE);}
fn imPaN()->u32{return select(0u,6u,IMEM_PATCH);}
fn imPrN()->u32{return select(0u,4u,IMEM_WM==2u);}
fn imStride()->u32{return imVelN()+imTfN()+imShN()+imPaN()+imPrN();}
fn imVelAt(k:u32)->u32{return imStride()*k;}
fn imTfAt(k:u32)->u32{return imVelAt(k)+imVelN();}
fn imShAt(k:u32)->u32{return imTfAt(k)+imTfN();}
fn imPaAt(k:u32)->u32{return imShAt(k)+imShN();}
fn imPrAt(k:u32)->u32{return imPaAt(k)+imPaN();}
// Reads and writes beyond the buffer are skipped.
fn imIn(e:u32)->bool{return e<arrayLength(&imemf);}
fn imGet(e:u32)->vec4f{if(imIn(e)){return imemf[e];}return vec4f(0.0);}
fn imPut(e:u32,v:vec4f){if(imIn(e)){imemf[e]=v;}}

// What the model reports to the sharing record and the wall-diagnostic record.
struct ImemOut{ran:bool,free:bool,tw:f32,tw0:f32,ft:f32,ui:vec3f,t:vec3f,beta:f32,meas:f32,}
var<private> imo:ImemOut;
// The mixing-zone weight of the cell and the wall velocity it injected at its links.
var<private> mixW:f32;
var<private> mixUw:vec3f;

fn imG()->f32{let g=whShared().z;if(g>0.0){return g;}return IMEM_VEL_G;}
fn imYs()->f32{let y=whShared().w;if(y>0.0){return y;}return IMEM_YS;}
fn uRef()->f32{return p.fluid.x;}
fn smooth01(a:f32,b:f32,x:f32)->f32{let t=clamp((x-a)/(b-a),0.0,1.0);return t*t*(3.0-2.0*t);}

// Probe height: halfway between the wall and the nearest face of the level box that the normal
// points to when that face is near, within [min(y_c, y_s), y_s].
fn imH(c:vec3i,n:vec3f,yc:f32)->f32{
  let ys=imYs();
  let x=vec3f(c);
  let hi=vec3f(p.dims.xyz)-vec3f(0.5);
  var s=3.0e38;
  for(var a=0;a<3;a++){
    let na=n[a];
    if(abs(na)<=1e-6){continue;}
    if(na>0.0){s=min(s,(hi[a]-x[a])/na);}
    else if(!(a==2&&symOn())){s=min(s,(-0.5-x[a])/na);}
  }
  s=max(s,0.0);
  return clamp((yc+s)*0.5,min(yc,ys),ys);
}
// Whether a cell is inside the level and fluid.
fn fluidIn(c:vec3i)->bool{return inBox(c)&&!solidIdx(cellIdx(c));}
// Pressure gradient along d rounded to a lattice vector, from the previous densities on both
// sides; 0 when either side is missing.
fn imDp(c:vec3i,d:vec3f)->f32{
  let e=vec3i(round(d));
  if(all(e==vec3i(0))){return 0.0;}
  if(!(fluidIn(c+e)&&fluidIn(c-e))){return 0.0;}
  return (previous(cellIdx(c+e)).w-previous(cellIdx(c-e)).w)/(6.0*length(vec3f(e)));
}
// The boundary-layer profile of wall record k: four vec4 of its region.
fn imProfileStep(k:u32,us:f32,F:f32,h:f32,nu:f32,t0:f32)->f32{
  let e=imPrAt(k);
  if(IMEM_WM!=2u||!imIn(e+3u)){return t0;}
  var rec:array<f32,16>;
  for(var j=0u;j<4u;j++){let v=imemf[e+j];rec[4u*j]=v.x;rec[4u*j+1u]=v.y;rec[4u*j+2u]=v.z;rec[4u*j+3u]=v.w;}
  let t2=tbleStep(&rec,us,F,h,nu);
  for(var j=0u;j<4u;j++){imemf[e+j]=vec4f(rec[4u*j],rec[4u*j+1u],rec[4u*j+2u],rec[4u*j+3u]);}
  return sqrt(max(t2,0.0));
}
// Friction velocity at the probe; r reports reverse flow there.
struct ImTau{ut:f32,rev:bool,}
fn imFriction(c:vec3i,i:u32,m:u32,sw:f32,t:vec3f)->ImTau{
  let k=m-2u;
  var r=ImTau(utau(sw,0.5),false);
  let nw=wallNormal4(m);
  if(!(IMEM_YS>0.0)||length(nw.xyz)<=0.3){return r;}
  let n=normalize(nw.xyz);
  let nu=nuLevel();
  let yc=wcYc(c,i,m,n);
  let h=imH(c,n,yc);
  let xp=vec3f(c)+n*(h-yc);
  let up=wcTri(m,xp);
  let upt=up-dot(up,n)*n;
  let s=max(length(upt),1e-9);
  r.rev=upt.x<0.0;
  r.ut=utau(s,h);
  if(IMEM_DUPRAT){r.ut=dupTau(s,h,imDp(c,t),nu);}
  if(IMEM_WLAW==3u){r.ut=wlTau3(s,h,imDp(c,t),nu);}
  if(IMEM_WLAW==4u){r.ut=wlTau4(s,h,imDp(c,t),nu);}
  if(IMEM_WM>0u){
    let ts=upt/s;
    let dsu=0.5*(dot(velTri(xp+ts),ts)-dot(velTri(xp-ts),ts));
    let dnu=0.5*(dot(velTri(xp+n),ts)-dot(velTri(xp-n),ts));
    let F=imDp(c,ts)+s*dsu+dot(up,n)*dnu;
    if(IMEM_WM==1u){r.ut=dupTau(s,h,F,nu);}
    else{r.ut=imProfileStep(k,s,F,h,nu,r.ut);}
  }
  return r;
}

// M^-1 v for the symmetric matrix of columns c0, c1, c2 and determinant det, by cofactors.
fn solve3(c0:vec3f,c1:vec3f,c2:vec3f,det:f32,v:vec3f)->vec3f{
  return vec3f(dot(cross(c1,c2),v),dot(cross(c2,c0),v),dot(cross(c0,c1),v))/det;
}
// The link matrix M = sum a_q e_q e_q^T over the link mask, column by column.
struct Mat3C{c0:vec3f,c1:vec3f,c2:vec3f,}
fn linkMatrix()->Mat3C{
  var M=Mat3C(vec3f(0.0),vec3f(0.0),vec3f(0.0));
  var bl=wa.links;
  loop{if(bl==0u){break;}let q=countTrailingZeros(bl);bl&=bl-1u;
    let e=vec3f(dirs[q]);let a=wCoef[q];
    M.c0+=a*e.x*e;M.c1+=a*e.y*e;M.c2+=a*e.z*e;}
  return M;
}
// Sum over the link mask of a_q (e_q.u)(e_q.t): the tangential force an injection u makes.
fn injectedAlong(u:vec3f,t:vec3f)->f32{
  var d=0.0;
  var bl=wa.links;
  loop{if(bl==0u){break;}let q=countTrailingZeros(bl);bl&=bl-1u;let e=vec3f(dirs[q]);d+=wCoef[q]*dot(e,u)*dot(e,t);}
  return d;
}

// ---- iMEM sharing and patches: neighbours read the half written in the previous step ------------

fn imemSlot(k:u32)->vec2f{let v=imGet(imShAt(k));if(ODD){return v.xy;}return v.zw;}
fn imemNb(c:vec3i)->vec2f{
  var r=vec2f(0.0);
  for(var q=1u;q<27u;q++){
    let b=c+dirs[q];
    if(!inBox(b)){continue;}
    let mb=compactMask_mask(cellIdx(b));
    if(mb<2u||!imIn(imShAt(mb-2u))){continue;}
    let s=imemSlot(mb-2u);
    if(s.y>0.5){r.y+=1.0;}else{r.x+=s.x;}
  }
  return r;
}
// Writes this step's half of the cell's sharing slot.
fn imemShareWrite(k:u32,v:vec2f){
  let e=imShAt(k);
  var s=imGet(e);
  if(ODD){s=vec4f(s.xy,v);}else{s=vec4f(v,s.zw);}
  imPut(e,s);
}
// Patch records: (M_xx, M_xy, M_xz, M_yy), (M_yz, M_zz, k_x, k_y), (k_z, 1, 0, 0).
fn patchHalf(k:u32,prev:bool)->u32{let w=select(ODD,!ODD,prev);return imPaAt(k)+select(0u,3u,w);}
fn imemPatchWrite(k:u32,M:Mat3C,kv:vec3f){
  let e=patchHalf(k,false);
  if(!imIn(e+2u)){return;}
  imemf[e]=vec4f(M.c0.x,M.c1.x,M.c2.x,M.c1.y);
  imemf[e+1u]=vec4f(M.c2.y,M.c2.z,kv.x,kv.y);
  imemf[e+2u]=vec4f(kv.z,1.0,0.0,0.0);
}
struct PatchResult{u:vec3f,ok:bool,}
fn imemPatch(c:vec3i,c0:vec3f,c1:vec3f,c2:vec3f,kv:vec3f)->PatchResult{
  var a0=c0;var a1=c1;var a2=c2;var ks=kv;
  for(var q=1u;q<27u;q++){
    let b=c+dirs[q];
    if(!inBox(b)){continue;}
    let mb=compactMask_mask(cellIdx(b));
    if(mb<2u){continue;}
    let e=patchHalf(mb-2u,true);
    if(!imIn(e+2u)){continue;}
    let r0=imemf[e];let r1=imemf[e+1u];let r2=imemf[e+2u];
    if(r2.y<0.5){continue;}
    a0+=vec3f(r0.x,r0.y,r0.z);a1+=vec3f(r0.y,r0.w,r1.x);a2+=vec3f(r0.z,r1.x,r1.y);
    ks+=vec3f(r1.z,r1.w,r2.x);
  }
  let det=dot(a0,cross(a1,a2));
  let tr=a0.x+a1.y+a2.z;
  if(abs(det)<=1e-6*tr*tr*tr){return PatchResult(vec3f(0.0),false);}
  return PatchResult(solve3(a0,a1,a2,det,ks),true);
}

// ---- Blending factor between the velocity controller and the force balance ---------------------

fn betaMix(x:f32)->f32{return mix(BETA_LO,BETA_HI,smooth01(BETA_A,BETA_B,x));}
// Mean change of the unit normal per cell of tangential offset over the 5 x 5 x 5 wall cells
// around, times fluid.w; 99 at a sharp edge.
fn betaCurvature(c:vec3i,nw:vec4f,n:vec3f)->f32{
  if(nw.w>0.5){return 99.0;}
  var sum=0.0;
  var cnt=0.0;
  for(var dz=-2;dz<=2;dz++){for(var dy=-2;dy<=2;dy++){for(var dx=-2;dx<=2;dx++){
    let d=vec3i(dx,dy,dz);
    let b=c+d;
    if(!inBox(b)){continue;}
    let mb=compactMask_mask(cellIdx(b));
    if(mb<2u){continue;}
    let na=wallNormal4(mb);
    if(na.w>0.5||length(na.xyz)<0.3){continue;}
    let df=vec3f(d);
    let L=length(df-dot(df,n)*n);
    if(L<0.9){continue;}
    sum+=length(normalize(na.xyz)-n)/L;
    cnt+=1.0;
  }}}
  if(cnt<0.5){return 0.0;}
  return sum/cnt*p.fluid.w;
}
// Solid cells upstream of the body cell under the wall cell, counted once.
fn betaFrontRun(c:vec3i,n:vec3f)->f32{
  var a=c-vec3i(round(n));
  if(!(inBox(a)&&solidIdx(cellIdx(a)))){a=c-vec3i(select(vec3f(0.0),sign(n),abs(n)>vec3f(0.38)));}
  var k=0;
  if(inBox(a)&&solidIdx(cellIdx(a))){
    loop{
      if(k>8000){break;}
      let b=a-vec3i(k+1,0,0);
      if(!(inBox(b)&&solidIdx(cellIdx(b)))){break;}
      k++;
    }
  }
  return 2.0+f32(k);
}
// Density gradient along t from the previous densities, scaled as a pressure coefficient per
// reference length; found is false without a fluid neighbour along t.
struct BetaDp{g:f32,found:bool,}
fn betaDp(c:vec3i,i:u32,t:vec3f,U:f32)->BetaDp{
  let e=vec3i(round(t));
  if(all(e==vec3i(0))){return BetaDp(0.0,false);}
  let le=length(vec3f(e));
  let up=fluidIn(c+e);
  let dn=fluidIn(c-e);
  var g=0.0;
  if(up&&dn){g=(previous(cellIdx(c+e)).w-previous(cellIdx(c-e)).w)/(2.0*le);}
  else if(up){g=(previous(cellIdx(c+e)).w-previous(i).w)/le;}
  else if(dn){g=(previous(i).w-previous(cellIdx(c-e)).w)/le;}
  else{return BetaDp(0.0,false);}
  return BetaDp(g/3.0/(0.5*U*U)*p.fluid.w,true);
}
// The blending factor of a wall cell; updates the blending state q.z, q.w and reports the
// measured quantity to the diagnostic record.
fn betaLocal(c:vec3i,i:u32,k:u32,nw:vec4f,t:vec3f,q:ptr<function,vec4f>)->f32{
  let n=normalize(nw.xyz);
  let U=max(uRef(),1e-6);
  if(BETA_MODE==0u){return IMEM_VEL_MIX;}
  if(BETA_MODE==3u){return mix(BETA_HI,BETA_LO,smooth01(BETA_A,BETA_B,n.x));}
  if(BETA_MODE>=6u){
    let m=compactMask_mask(i);
    let yc=wallDistN(c,i,m,n);
    let xp=vec3f(c)+n*(2.5-yc);
    var meas=0.0;
    if(BETA_MODE==6u){
      let xb=vec3i(round(xp));
      var nuw=0.0;
      if(fluidIn(xb)){nuw=waleNu(velGrad(xb),0.5);}
      (*q).z=mix((*q).z,nuw/U,BETA_TF);
      meas=(*q).z;
    }else{
      let up=velTri(xp);
      let upt=up-dot(up,n)*n;
      let s=length(upt);
      if(BETA_MODE==7u){
        (*q).z=mix((*q).z,s,BETA_TF);
        (*q).w=mix((*q).w,s*s,BETA_TF);
        meas=sqrt(max((*q).w-(*q).z*(*q).z,0.0))/U;
      }else{
        var a=1.0;
        if(s>1e-6){a=1.0-upt.x/s;}
        (*q).z=mix((*q).z,a,BETA_TF);
        meas=(*q).z;
      }
    }
    imo.meas=meas;
    return betaMix(meas);
  }
  if(BETA_MODE==5u){
    if((*q).w<0.5){(*q).w=betaFrontRun(c,n);}
    let x=(*q).w-1.0;
    let rex=max(U*x/nuLevel(),1.0);
    let d=max(0.37*x*pow(rex,-0.2),0.05);
    return betaMix(1.0/d);
  }
  if(BETA_MODE==2u){
    let g=betaDp(c,i,t,U);
    if(g.found){(*q).z=mix((*q).z,g.g,BETA_TF);}
    return betaMix((*q).z);
  }
  if((*q).w<0.5){(*q).w=1.0+betaCurvature(c,nw,n);}
  let sc=smooth01(BETA_A,BETA_B,(*q).w-1.0);
  if(BETA_MODE==4u){return mix(BETA_LO,BETA_HI,max(sc,1.0-smooth01(BETA_A2,BETA_B2,n.x)));}
  return mix(BETA_LO,BETA_HI,sc);
}

// ---- Mixing zone -------------------------------------------------------------------------------

fn mixWP(c:vec3i)->f32{
  if(MIX_MODE==0u||hasChild()){return 0.0;}
  let x=max(f32(c.x)+0.5-MIX_FRONT,0.5);
  if(MIX_MODE==1u){
    let d=0.37*x*pow(max(MIX_RE*x,1000.0),-0.2);
    return 1.0-smooth01(MIX_A0,MIX_A1,d);
  }
  let xr=x/MIX_LEN;
  if(MIX_AMP){return min(MIX_S,1.0)*(1.0-smooth01(MIX_P0,MIX_P1,xr));}
  return 1.0-smooth01(MIX_P0*MIX_S,MIX_P1*MIX_S,xr);
}
// The wall velocity of a cell under the iMEM model: the capped wall-function slip weighted by
// the mixing zone, 0 outside it.
fn imemWallVelocity(c:vec3i,i:u32)->vec3f{
  mixW=mixWP(c);
  mixUw=vec3f(0.0);
  if(mixW<=0.0){return mixUw;}
  var uf=wallVelT(wallTangent(c,i,compactMask_mask(i)));
  let l=length(uf);
  if(l>1.5*uRef()){uf*=1.5*uRef()/l;}
  mixUw=mixW*uf;
  return mixUw;
}

// ---- The model per wall cell -----------------------------------------------------------------------

// Caps a slip vector at length 1.5 uRef.
fn capSlip(u:vec3f)->vec3f{let l=length(u);let cap=1.5*uRef();if(l>cap){return u*(cap/l);}return u;}

fn imemModel(c:vec3i,i:u32,m:u32){
  let k=m-2u;
  let ut=ownTangent(i,m);
  let sw=length(ut);
  if(sw<=1e-9){return;}
  let t=ut/sw;
  let T=injectedAlong(t,t);
  if(T<=1e-9){return;}
  let cap=1.5*uRef();
  let fr=imFriction(c,i,m,sw,t);
  let ut2=fr.ut;
  let tw0=rhoC*ut2*ut2*3.0*length(wa.av);
  var tw=tw0;
  if(IMEM_SHARE&&imemSlot(k).y>0.5){tw+=imemNb(c).x;}
  var f=wa.force;
  if(IMEM_PSUB){f+=(rhoC-1.0)*wa.av;}
  let ft=dot(f,t);
  var alpha=clamp((ft-tw)/T,0.0,cap);
  if(IMEM_TF>0.0){
    let e=imTfAt(k);
    let prev=imGet(e);
    if(prev.w>0.5){alpha=mix(prev.x,alpha,IMEM_TF);}
    imPut(e,vec4f(alpha,0.0,0.0,1.0));
  }
  var ui=alpha*t;
  var capped=false;
  var free=false;
  var pr=PatchResult(vec3f(0.0),false);
  if(IMEM_M3){
    let M=linkMatrix();
    let det=dot(M.c0,cross(M.c1,M.c2));
    if(IMEM_PATCH){
      let kv=(ft-tw)*t;
      imemPatchWrite(k,M,kv);
      pr=imemPatch(c,M.c0,M.c1,M.c2,kv);
    }
    if(abs(det)>1e-6*T*T*T){
      let kappa=max(ft-tw,0.0);
      ui=kappa*solve3(M.c0,M.c1,M.c2,det,t);
      if(IMEM_FULL){ui=solve3(M.c0,M.c1,M.c2,det,f-min(tw,ft)*t);}
      let l=length(ui);
      if(l>cap){
        capped=true;
        if(IMEM_SLIP||IMEM_SHARE){ui=ut*min(1.0,cap/sw);}else{ui*=cap/l;}
      }
      free=!capped&&kappa>0.0;
    }else{
      capped=true;
      ui=alpha*t;
    }
  }
  var coupled=false;
  var phi=vec3f(0.0);
  let nw=wallNormal4(m);
  imo.beta=-1.0;
  if(IMEM_VEL&&length(nw.xyz)>0.3){
    let n=normalize(nw.xyz);
    let yc=wcYc(c,i,m,n);
    var target=spaldUp(yc*ut2/nuLevel())*ut2;
    if(IMEM_VEL_REV&&fr.rev){target=0.0;}
    let e=imVelAt(k);
    var q=imGet(e);
    let uv=clamp(q.x+imG()*(target-sw),0.0,cap);
    q.x=uv;
    q.y=target;
    let beta=betaLocal(c,i,k,nw,t,&q);
    imPut(e,q);
    imo.beta=beta;
    ui=(1.0-beta)*uv*t+beta*ui;
    coupled=true;
    if(IMEM_VEL_F){
      let D=injectedAlong(ui,t);
      phi=clamp(tw-(ft-D),-0.5*rhoC*sw,0.5*rhoC*sw)*t;
    }
  }
  if(IMEM_PATCH&&pr.ok&&!coupled&&(!IMEM_PATCH_CAP||capped)){
    var up=pr.u;
    if(IMEM_PATCH_CAP){up=dot(up,t)*t;}
    ui=capSlip(up);
  }
  if(EDGE_BRAKE>0.0&&SHARP_TWO){ui*=1.0-EDGE_BRAKE*clamp(nw.w,0.0,1.0);}
  var bl=wa.links;
  loop{if(bl==0u){break;}let q=countTrailingZeros(bl);bl&=bl-1u;
    let d=(1.0-mixW)*wCoef[q]*dot(vec3f(dirs[q]),ui)*WALL_K;
    addPop(q,d);
    wa.inj+=d;
  }
  if(IMEM_VEL_F){
    for(var q=0u;q<27u;q++){fc[q]-=3.0*weight(q)*dot(vec3f(dirs[q]),phi);}
    jC-=phi;
    wa.force+=phi;
  }
  imo.ran=true;
  imo.free=free;
  imo.tw=tw;
  imo.tw0=tw0;
  imo.ft=ft;
  imo.ui=ui;
  imo.t=t;
}

// The sharing record of this step: free cells offer to take stress, capped ones hand on what
// they could not meet.
fn imemShareRecord(c:vec3i,m:u32){
  var v=vec2f(0.0);
  if(imo.ran){
    if(imo.free){v=vec2f(0.0,1.0);}
    else{
      let nf=imemNb(c).y;
      if(nf>=1.0){v=vec2f((imo.tw0-(imo.ft-injectedAlong(imo.ui,imo.t)))/nf,0.0);}
    }
  }
  imemShareWrite(m-2u,v);
}

// The wall-model terms that come first: the iMEM model, its sharing record and the mixing-zone
// limit on the velocity terms the zone injected.
fn wallModelTerms(c:vec3i,i:u32,m:u32){
  imo=ImemOut(false,false,-1.0,-1.0,0.0,vec3f(0.0),vec3f(0.0),-1.0,0.0);
  if(!IMEM||!wallMoves()){return;}
  // A cell that does not reach the solve this step leaves no record, not the one of two steps ago.
  if(IMEM_PATCH){let e=patchHalf(m-2u,false);for(var j=0u;j<3u;j++){imPut(e+j,vec4f(0.0));}}
  if(wa.links!=0u){imemModel(c,i,m);}
  if(IMEM_SHARE){imemShareRecord(c,m);}
  if(mixW>0.0&&wa.kq>KUIL_T){
    let sc=mixW*(1.0-KUIL_T/wa.kq);
    var bl=wa.links;
    loop{if(bl==0u){break;}let q=countTrailingZeros(bl);bl&=bl-1u;
      let d=sc*wCoef[q]*dot(vec3f(dirs[q]),mixUw);
      addPop(q,-d);
      wa.inj-=d;
    }
  }
}
// The mixing zone's own mass correction while the general one is off.
fn mixingZoneMass(c:vec3i,i:u32){
  if(!IMEM||!NO_MASS||mixW<=0.0||!wallMoves()||!(wa.wsum>0.0)||wa.inj==0.0){return;}
  let dm=mixW*0.4*wa.inj/wa.wsum;
  var bl=wa.links;
  loop{if(bl==0u){break;}let q=countTrailingZeros(bl);bl&=bl-1u;
    let d=dm*weight(q);
    fc[q]-=d;rhoC-=d;jC-=d*vec3f(dirs[q]);wa.force+=d*vec3f(dirs[q]);
  }
}

// ---- Wall-diagnostic record ----------------------------------------------------------------------

// Seven vec4 per wall record of the finest level (the buffer of other levels holds none).
fn wallDiagRecord(c:vec3i,i:u32,m:u32,u:vec3f,rho:f32,tau:f32){
  let e=7u*(m-2u);
  if(e+6u>=arrayLength(&wdiag)){return;}
  var ut=wallTangent(c,i,m);
  if(IMEM){ut=ownTangent(i,m);}
  let s=length(ut);
  var ta=0.0;
  if(s>1e-9){ta=utau(s,0.5);}
  wdiag[e]=vec4f(vec3f(c),f32(countOneBits(wa.links)));
  wdiag[e+1u]=vec4f(ut,s);
  wdiag[e+2u]=vec4f(wa.av,ta);
  wdiag[e+3u]=vec4f(wa.force,wa.inj);
  wdiag[e+4u]=vec4f(u,rho);
  wdiag[e+5u]=wallNormal4(m);
  if(WDIAG_IMEM){
    var last=length(imo.ui);
    if(BETA_MODE>0u){last=imo.beta;}
    wdiag[e+6u]=vec4f(imo.tw,tau,imo.ft,last);
  }else if(BETA_MODE>=6u){
    wdiag[e+6u]=vec4f(wlmNu(i),tau,imo.meas,imo.beta);
  }else{
    wdiag[e+6u]=vec4f(wlmNu(i),tau,wa.wsum,wa.kq);
  }
}

// The wall-model terms, the dimple limit, the non-equilibrium correction and the mass
// corrections, in this order.
fn wallCorrections(c:vec3i,i:u32,m:u32){
  let moves=wallMoves()||wheelCell(c);
  wallModelTerms(c,i,m);
  // Under the iMEM model too the limit takes back part of the velocity term each link received:
  // the link's coefficient there is per unit velocity and carries none.
  if(!NO_KUIL&&moves&&wa.kq>KUIL_T){
    let sc=1.0-KUIL_T/wa.kq;
    var bl=wa.links;
    loop{if(bl==0u){break;}let q=countTrailingZeros(bl);bl&=bl-1u;addPop(q,-sc*wDelta[q]);wa.inj-=sc*wDelta[q];}
  }
  if(wallMoves()&&wa.links!=0u&&WALL_DIAG!=1u&&(WDBG&16u)==0u){ncStatus=ncCorrect(i,m);}
  mixingZoneMass(c,i);
  if(!NO_MASS&&moves&&wa.wsum>0.0&&wa.inj!=0.0){
    let dm=MASS_F*wa.inj/wa.wsum;
    var bl=wa.links;
    loop{if(bl==0u){break;}let q=countTrailingZeros(bl);bl&=bl-1u;addPop(q,-dm*weight(q));}
  }
}

// ---- Wall step: floor friction, tunnel faces, collision and output --------------------------------

// Friction of a slip floor on the cells above it that do not touch the body; the coarse level's
// inflow column is left out.
fn floorFriction(c:vec3i,u0:vec3f)->vec3f{
  if(!slipFloor()||c.y!=0||wa.touch||(c.x==0&&p.dims.w!=3u)){return u0;}
  let ut=vec3f(u0.x-p.test.w,0.0,u0.z);
  let s=length(ut);
  if(s<=1e-9){return u0;}
  let ta=utau(s,0.5);
  let F=-rhoC*min(FLOOR_K*ta*ta,0.25*s)*ut/s;
  for(var q=0u;q<27u;q++){fc[q]+=3.0*weight(q)*dot(vec3f(dirs[q]),F);}
  jC+=F;
  return u0+F/rhoC;
}
fn setEqAll(rho:f32,u:vec3f){
  for(var q=0u;q<27u;q++){fc[q]=eq(q,rho,u);}
  rhoC=rho;
  jC=rho*u;
}
// Tunnel faces of the coarse level: inflow and open faces, frictionless walls, the TUNNEL2
// inflow and the outlet. Returns the velocity after them.
// Whether a coarse-level cell takes the inflow equilibrium: the inflow face (not with TUNNEL2 in a
// closed tunnel), open side faces, an open top and an open bottom.
fn inflowFace(c:vec3i)->bool{
  let n=vec3i(p.dims.xyz);
  let closed=p.test.z>0.5;
  let zFace=(c.z==0&&!symOn())||c.z==n.z-1;
  let yFace=c.y==n.y-1||(c.y==0&&!hasFloor());
  return (c.x==0&&!(TUNNEL2&&closed))||(!closed&&zFace)||(!(closed&&p.test.z<1.5)&&yFace);
}
fn tunnelFaces(c:vec3i,u0:vec3f)->vec3f{
  if(p.dims.w!=0u){return u0;}
  let n=vec3i(p.dims.xyz);
  let closed=p.test.z>0.5;
  let yWalls=closed&&p.test.z<1.5;
  let zFace=(c.z==0&&!symOn())||c.z==n.z-1;
  let top=c.y==n.y-1;
  let bottom=c.y==0&&!hasFloor();
  let uin=vec3f(p.fluid.x,0.0,0.0);
  var u=u0;
  if(inflowFace(c)){setEqAll(1.0,uin);u=uin;}
  else if(closed&&!TUNNEL2&&((yWalls&&(top||bottom))||zFace)){
    if(yWalls&&(c.y==0||c.y==n.y-1)){u.y=0.0;}
    if(zFace){u.z=0.0;}
    setEqAll(rhoC,u);
  }
  if(TUNNEL2&&closed&&c.x==0){setEqAll(previous(cellIdx(vec3i(1,c.y,c.z))).w,uin);u=uin;}
  if(c.x==n.x-1){
    let pr=previous(cellIdx(vec3i(n.x-2,c.y,c.z)));
    var ro=pr.w;
    if(P_OUT||TUNNEL2){ro=1.0;}
    for(var q=1u;q<27u;q++){
      if(dirs[q].x<0){let o=opposite[q];fc[q]=eq(q,ro,pr.xyz)+fc[o]-eq(o,ro,pr.xyz);}
    }
    rhoC=0.0;
    jC=vec3f(0.0);
    for(var q=0u;q<27u;q++){rhoC+=fc[q];jC+=fc[q]*vec3f(dirs[q]);}
    u=jC/rhoC;
  }
  return u;
}
// Second-order non-equilibrium moments as the collision model sees them: central moments for the
// cumulant collision, raw moments otherwise.
fn wallMoments(rho:f32,u:vec3f)->PiNeq{
  if(COLL==0u){
    var k=lat27(fc);
    cmFwd(&k,u);
    return PiNeq(vec3f(k[18],k[6],k[2])-vec3f(rho/3.0),vec3f(k[12],k[10],k[4]));
  }
  return piNeqRaw(fc,rho,u);
}
fn wallCollide(rho:f32,u:vec3f,tau:f32,pn:PiNeq,G:mat3x3<f32>)->array<f32,27>{
  if(COLL==0u){return collCumFull(fc,rho,u,tau);}
  if(WALL_DIAG==2u){return fc;}
  if(useHrr()){
    if(HRR_UNROLL){return collHRRU(fc,rho,u,tau,pn.diag,pn.cross,G,HRR_SIGMA_WALL);}
    return collHRR(fc,rho,u,tau,pn.diag,pn.cross,G,HRR_SIGMA_WALL);
  }
  return collMRT(fc,rho,u,tau);
}
// The outlet sponge of the coarse level over its last L cells, 0.08 at the outlet cell.
fn spongeOut(c:vec3i,u:vec3f){
  if(p.dims.w!=0u){return;}
  let L=p.fluid.w;
  let r=max(0.0,(f32(c.x)-(f32(p.dims.x)-L))/(L-1.0));
  let s=0.08*r*r;
  if(s<=0.0){return;}
  var ut=vec3f(p.fluid.x,0.0,0.0);
  if(TUNNEL2){ut=u;}
  for(var q=0u;q<27u;q++){ob[q]=(1.0-s)*ob[q]+s*eq(q,1.0,ut);}
}
// The post-collision row into the write copy and, as its code rounds it, into the wall record.
fn storeWall(c:vec3i,m:u32){
  let r=(m-2u)*27u;
  for(var q=0u;q<27u;q++){boundaryPost[r+q]=qz(q,ob[q]);}
  flushOut(c);
}
fn forceOut(i:u32,v:vec4f){if(ACC){fstore(i,0.5*(fread(i)+v));}else{fstore(i,v);}}


// ---- Level nesting: helpers ----------------------------------------------------------------------

// A level with a child keeps its box in clo/chi (chi.w its touch bits); a child keeps its own box
// in its parent's cells in plo/phi. Boxes are inclusive.
fn mu(k:u32)->u32{return bitcast<u32>(mom[k>>2u][k&3u]);}
fn cLo()->vec3i{return vec3i(p.clo.xyz);}
fn cHi()->vec3i{return vec3i(p.chi.xyz);}
fn shellDims()->vec3i{return cHi()-cLo()+vec3i(3);}
fn pShellDims()->vec3i{return vec3i(p.phi.xyz)-vec3i(p.plo.xyz)+vec3i(3);}
fn vol(b:vec3i)->u32{return u32(b.x*b.y*b.z);}
fn bIdx(l:vec3i,b:vec3i)->u32{return u32(l.x+b.x*(l.y+b.y*l.z));}
fn touchAxes(w:f32)->vec3i{let t=u32(round(w));return vec3i(0,i32(t&1u),i32((t>>1u)&1u));}
// A touching low side has no ghost layer: the fine grid starts on the floor or the plane.
fn ghostOff()->vec3i{return vec3i(1)-touchAxes(p.phi.w);}
fn cGhostOff()->vec3i{return vec3i(1)-touchAxes(p.chi.w);}
fn kidOff(o:u32)->vec3i{return vec3i(i32(o&1u),i32((o>>1u)&1u),i32((o>>2u)&1u));}
fn kidDims()->vec3i{return 2*(cHi()-cLo()+vec3i(1))+cGhostOff()+vec3i(1);}
fn parentOf(c:vec3i)->vec3i{return vec3i(floor(vec3f(c-ghostOff())*0.5));}
fn splitIdx(i:u32,n:vec3i)->vec3i{let m=vec3u(n);return vec3i(i32(i%m.x),i32((i/m.x)%m.y),i32(i/(m.x*m.y)));}
// Surface numbering of a box F: the face z = 0, the face z = F.z - 1, then per inner slice the
// row y = 0, the row y = F.y - 1 and the two end cells of every other row.
fn gIdx(l:vec3i,F:vec3i)->u32{
  let fx=u32(F.x);let face=fx*u32(F.y);
  if(l.z==0){return u32(l.x)+fx*u32(l.y);}
  if(l.z==F.z-1){return face+u32(l.x)+fx*u32(l.y);}
  let b=2u*face+u32(l.z-1)*(2u*fx+2u*u32(F.y-2));
  if(l.y==0){return b+u32(l.x);}
  if(l.y==F.y-1){return b+fx+u32(l.x);}
  return b+2u*fx+2u*u32(l.y-1)+select(0u,1u,l.x==F.x-1);
}
fn gCnt(F:vec3i)->u32{return u32(2*F.x*F.y+(F.z-2)*(2*F.x+2*(F.y-2)));}
fn lowGhost(c:i32,g:i32)->bool{return c==0&&g==1;}
fn isGhostF(c:vec3i,F:vec3i,g0:vec3i)->bool{
  if(any(c<vec3i(0))||any(c>=F)){return false;}
  if(any(c==F-vec3i(1))){return true;}
  return lowGhost(c.x,g0.x)||lowGhost(c.y,g0.y)||lowGhost(c.z,g0.z);
}
fn inInner(c:vec3i)->bool{
  if(lrP()){return lrCodeC(c)==LR_COVERED;}
  return hasChild()&&all(c>=cLo())&&all(c<=cHi());
}
fn inShell(c:vec3i)->bool{
  if(lrP()){return lrCodeC(c)<LR_COVERED;}
  return hasChild()&&all(c>=cLo()-vec3i(1))&&all(c<=cHi()+vec3i(1))&&inBox(c)&&!inInner(c);
}
fn fineEdge(c:vec3i)->bool{
  if(lrC()){return lrCodeF(c)<LR_OFF;}
  return isChild()&&isGhostF(c,vec3i(p.dims.xyz),ghostOff());
}
// Covered parent cells take their values from the child, ghost cells from the parent; off cells of
// a locally refined child are not stepped at all.
fn skipCell(c:vec3i)->bool{return inInner(c)||fineEdge(c)||lrOff(c);}
// Saved direction q of the parent's shell-box surface cell nearest to box cell L.
fn eAt(L:vec3i,b:vec3i,q:u32)->f32{
  let l=clamp(L,vec3i(-1),b-vec3i(2))+vec3i(1);
  if(all(l>vec3i(0))&&all(l<b-vec3i(1))){return 0.0;}
  return mom[p.off.z+7u*gIdx(l,b)+(q>>2u)][q&3u];
}

// ---- Locally refined boxes -----------------------------------------------------------------------

// The image's header (a word offset in `mom`) travels in wh[16]: x on the parent, y on the child.
// With eight wheels that slot is the eighth wheel's, and no level is locally refined.
fn lrHP()->u32{if(!LOCAL_LEVELS){return 0u;}return bitcast<u32>(whShared().x);}
fn lrHC()->u32{if(!LOCAL_LEVELS){return 0u;}return bitcast<u32>(whShared().y);}
fn lrP()->bool{return lrHP()!=0u;}
fn lrC()->bool{return lrHC()!=0u;}
// Shell codes: a shell cell number, LR_COVERED or LR_NONE. Fine codes: a ghost number, LR_ACTIVE
// or LR_OFF.
const LR_COVERED=0xfffffffeu;
const LR_NONE=0xffffffffu;
const LR_ACTIVE=0xffffffffu;
const LR_OFF=0xfffffffeu;
// The shell code of shell-box cell s of a box b, through header h; LR_NONE outside.
fn lrShellAt(h:u32,s:vec3i,b:vec3i)->u32{
  if(any(s<vec3i(0))||any(s>=b)){return LR_NONE;}
  return mu(mu(h)+bIdx(s,b));
}
fn lrCodeC(c:vec3i)->u32{return lrShellAt(lrHP(),c-cLo()+vec3i(1),shellDims());}
// The fine code of cell h of a child grid F through header hd, dense or sparse; LR_OFF outside.
fn lrFineAt(hd:u32,h:vec3i,F:vec3i)->u32{
  if(any(h<vec3i(0))||any(h>=F)){return LR_OFF;}
  if(mu(hd+10u)!=0u){return mu(mu(hd+2u)+spPhysH(hd,h,F));}
  return mu(mu(hd+2u)+bIdx(h,F));
}
fn lrCodeF(c:vec3i)->u32{return lrFineAt(lrHC(),c,vec3i(p.dims.xyz));}
fn sp()->bool{return SPARSE_LEVELS&&lrC()&&mu(lrHC()+10u)!=0u;}
fn spB(d:vec3i)->vec3i{return (d+vec3i(5))>>vec3u(2u);}
fn spLane(g:vec3i)->u32{return u32(g.x&3)+4u*u32(g.y&3)+16u*u32(g.z&3);}
// Physical index of cell c of a child grid d through the brick table of header h: 0 outside the
// padded grid; a brick without storage maps into slot 0.
fn spPhysH(h:u32,c:vec3i,d:vec3i)->u32{
  let g=c+vec3i(1);
  if(any(g<vec3i(0))||any(g>=d+vec3i(2))){return 0u;}
  let B=spB(d);
  let b=g>>vec3u(2u);
  return mu(mu(h+10u)+bIdx(b,B))*64u+spLane(g);
}
// The cell of physical index i: its slot's brick from the slot list, then the lane; a cell that is
// no cell of the grid (slot 0, past the last slot, the halo) comes back outside the grid.
fn spCoord(i:u32)->vec3i{
  let h=lrHC();
  let slot=i>>6u;
  if(slot==0u||slot>mu(h+12u)){return vec3i(-2);}
  let d=vec3i(p.dims.xyz);
  let b=splitIdx(mu(mu(h+11u)+slot),spB(d));
  let l=i&63u;
  return 4*b+vec3i(i32(l&3u),i32((l>>2u)&3u),i32(l>>4u))-vec3i(1);
}
fn lrOff(c:vec3i)->bool{return lrC()&&lrCodeF(c)==LR_OFF;}
fn lrGhostCell(j:u32)->vec3i{let h=lrHC();return splitIdx(mu(mu(h+6u)+j),vec3i(p.dims.xyz));}
// Saved direction q of parent cell L (box coordinates) when it is a shell cell, else of the ghost's
// own parent cell Lf, else 0. Whole boxes read the nearest surface cell of the shell box.
fn eAtLR(L:vec3i,Lf:vec3i,b:vec3i,q:u32)->f32{
  if(!lrC()){return eAt(L,b,q);}
  let h=lrHC();
  var code=lrShellAt(h,L+vec3i(1),b);
  if(code>=LR_COVERED){code=lrShellAt(h,Lf+vec3i(1),b);}
  if(code>=LR_COVERED){return 0.0;}
  return mom[mu(h+1u)+7u*code+(q>>2u)][q&3u];
}
fn muSet(k:u32,v:u32){mom[k>>2u][k&3u]=bitcast<f32>(v);}

// With LR_BULKSLOT a bulk invocation looks up the slots of its cell's brick and of the bricks
// beyond the brick faces the cell touches once, and its pulls address through them.
var<private> bkOn:bool;
var<private> bkBase:vec3i;
var<private> bkDir:vec3i;
var<private> bkSlot:array<u32,8>;
fn bkSide(l:i32)->i32{if(l==0){return -1;}if(l==3){return 1;}return 0;}
fn bkInit(c:vec3i){
  if(!LR_BULKSLOT){return;}
  let h=lrHC();
  let d=vec3i(p.dims.xyz);
  let g=c+vec3i(1);
  bkBase=g>>vec3u(2u);
  bkDir=vec3i(bkSide(g.x&3),bkSide(g.y&3),bkSide(g.z&3));
  for(var o=0u;o<8u;o++){
    let k=kidOff(o);
    bkSlot[o]=0u;
    if(any((k!=vec3i(0))&(bkDir==vec3i(0)))){continue;}
    bkSlot[o]=spPhysH(h,4*(bkBase+k*bkDir)-vec3i(1),d)>>6u;
  }
  bkOn=true;
}
// A brick beyond a face the cell does not touch is not cached: the table answers for it.
fn bkPhys(c:vec3i)->u32{
  let d=vec3i(p.dims.xyz);
  let g=c+vec3i(1);
  if(LR_BULKSLOT&&bkOn&&all(g>=vec3i(0))&&all(g<d+vec3i(2))){
    let r=(g>>vec3u(2u))-bkBase;
    if(all((r==vec3i(0))|(r==bkDir))){
      let o=select(0u,1u,r.x!=0)+select(0u,2u,r.y!=0)+select(0u,4u,r.z!=0);
      return bkSlot[o]*64u+spLane(g);
    }
  }
  return spPhysH(lrHC(),c,d);
}

// Hooks of the step kernels.
fn floorSrcOk(c:vec3i)->bool{return true;}
fn lvRecord(c:vec3i){}
fn lvInit(c:vec3i){}

// ---- Kernels -------------------------------------------------------------------------------------

// ---- Bulk kernel ---------------------------------------------------------------------------------

override FOUT:bool=true;
override BKD:u32=0u;
const GRAD_EARLY=true;
const HRR_LOCAL=false;
const BULK_DIAG=0u;

// Previous-field velocities of a workgroup's cells, entry t mod WGB for work item t.
var<workgroup> bulkVel:array<vec3f,256>;

// The cell of work item t of the dense brick enumeration: brick t / 64, lane t mod 64, each brick
// 4 x 4 x 4 cells of the grid padded by one cell on every side.
fn brickCell(t:u32)->vec3i{
  let nb=(p.dims.xyz+vec3u(5u))>>vec3u(2u);
  let b=t>>6u;let l=t&63u;
  let bx=b%nb.x;let by=(b/nb.x)%nb.y;let bz=b/(nb.x*nb.y);
  return vec3i(i32(4u*bx+(l&3u)),i32(4u*by+((l>>2u)&3u)),i32(4u*bz+(l>>4u)))-vec3i(1);
}
fn brickCount()->u32{let nb=(p.dims.xyz+vec3u(5u))>>vec3u(2u);return nb.x*nb.y*nb.z;}

// Neighbour n's previous velocity: from the workgroup array when its work item lies in the same
// workgroup as t, else from the field.
fn velSh(n:vec3i,t:u32)->vec3f{
  if(!inBox(n)){return velAt(n);}
  let a=pbrick(n);
  let k=64u*a.x+a.y;
  if((k&~(WGB-1u))!=(t&~(WGB-1u))){return velAt(n);}
  return bulkVel[k&(WGB-1u)];
}
fn velGradSh(c:vec3i,t:u32)->mat3x3<f32>{
  let dx=vec3i(1,0,0);let dy=vec3i(0,1,0);let dz=vec3i(0,0,1);
  return mat3x3<f32>((velSh(c+dx,t)-velSh(c-dx,t))/2.0,(velSh(c+dy,t)-velSh(c-dy,t))/2.0,(velSh(c+dz,t)-velSh(c-dz,t))/2.0);
}

// The work lists after off2.w: wall list, face list (count 0xFFFFFFFF when absent), then a flag
// word and the bulk bitmap.
fn faceListStart()->u32{return p.off2.w+1u+links[p.off2.w];}
fn bitmapFlagAt()->u32{
  let f=faceListStart();
  let n=links[f];
  if(n==0xffffffffu){return f+1u;}
  return f+1u+n;
}
fn onSurface(c:vec3i)->bool{let n=vec3i(p.dims.xyz)-vec3i(1);return any(c==vec3i(0))||any(c==n);}
fn isBulk(c:vec3i,i:u32)->bool{
  if(onSurface(c)){return false;}
  let b=bitmapFlagAt();
  if(links[b]==1u){return ((links[b+1u+(i>>5u)]>>(i&31u))&1u)!=0u;}
  return compactMask_mask(i)==0u;
}

// The 27 three-point maps of the forward central transform (sweeps z, y, x), straight-line.
fn fwdLine(m:ptr<function,array<f32,27>>,a:u32,st:u32,v:f32){
  let lo=(*m)[a];let mid=(*m)[a+st];let hi=(*m)[a+2u*st];
  let m0=lo+mid+hi;let d=hi-lo;
  (*m)[a]=m0;(*m)[a+st]=d-v*m0;(*m)[a+2u*st]=(hi+lo)-2.0*v*d+v*v*m0;
}
fn cmFwdLines(m:ptr<function,array<f32,27>>,u:vec3f){
  fwdLine(m,0u,1u,u.z);fwdLine(m,3u,1u,u.z);fwdLine(m,6u,1u,u.z);
  fwdLine(m,9u,1u,u.z);fwdLine(m,12u,1u,u.z);fwdLine(m,15u,1u,u.z);
  fwdLine(m,18u,1u,u.z);fwdLine(m,21u,1u,u.z);fwdLine(m,24u,1u,u.z);
  fwdLine(m,0u,3u,u.y);fwdLine(m,1u,3u,u.y);fwdLine(m,2u,3u,u.y);
  fwdLine(m,9u,3u,u.y);fwdLine(m,10u,3u,u.y);fwdLine(m,11u,3u,u.y);
  fwdLine(m,18u,3u,u.y);fwdLine(m,19u,3u,u.y);fwdLine(m,20u,3u,u.y);
  fwdLine(m,0u,9u,u.x);fwdLine(m,1u,9u,u.x);fwdLine(m,2u,9u,u.x);
  fwdLine(m,3u,9u,u.x);fwdLine(m,4u,9u,u.x);fwdLine(m,5u,9u,u.x);
  fwdLine(m,6u,9u,u.x);fwdLine(m,7u,9u,u.x);fwdLine(m,8u,9u,u.x);
}
// Non-equilibrium second moments from central moments about u.
fn piNeqCentral(k:array<f32,27>,rho:f32)->PiNeq{return PiNeq(vec3f(k[18],k[6],k[2])-vec3f(rho/3.0),vec3f(k[12],k[10],k[4]));}
// The reduced cumulant collision from central moments already taken.
fn cumRedFrom(k:array<f32,27>,rho:f32,u:vec3f,tau:f32)->array<f32,27>{
  var t:array<f32,7>;
  var m=cumPost(rho,cumSecond(k,rho,tau),t);
  cmBwd(&m,u);
  return dir27(m);
}
fn bulkHrr(f:array<f32,27>,rho:f32,u:vec3f,tau:f32,pn:PiNeq,G:mat3x3<f32>,sigma:f32)->array<f32,27>{
  if(HRR_UNROLL){return collHRRU(f,rho,u,tau,pn.diag,pn.cross,G,sigma);}
  return collHRR(f,rho,u,tau,pn.diag,pn.cross,G,sigma);
}
// The HRR gradient of the diagnostic variants: 4 a synthetic one from the previous velocity, bit 0
// the eddy gradient, else the central differences of the previous field.
fn diagGrad(c:vec3i,i:u32,Ge:mat3x3<f32>)->mat3x3<f32>{
  if(BULK_DIAG==4u){let v=previous(i).xyz;return mat3x3<f32>(0.01*v,0.01*v.yzx,0.01*v.zxy);}
  if((BULK_DIAG&1u)!=0u){return Ge;}
  return velGrad(c);
}

// The bulk list of a locally refined level (word offset, entries); offset 0 without one.
fn bulkList()->vec2u{
  if(!lrC()){return vec2u(0u);}
  let bp=mu(lrHC()+15u);
  if(bp==0u){return vec2u(0u);}
  return vec2u(mu(bp+9u),mu(bp+10u));
}

// Bulk cells: interior fluid cells without a link, in brick order.
@compute @workgroup_size(WGB)
fn bulk(@builtin(global_invocation_id) gid:vec3u,@builtin(num_workgroups) nwg:vec3u){
  let t=gid.x+gid.y*nwg.x*WGB;
  // A sparse level walks its physical slots, which are its bricks in slot order; a locally
  // refined level with a bulk list walks that list.
  let sparse=sp();
  let bl=bulkList();
  var c:vec3i;
  var live:bool;
  if(bl.x!=0u){live=t<bl.y;if(live){c=coord(mu(bl.x+t));}}
  else if(sparse){c=coord(t);live=t<count()&&inBox(c);}
  else{c=brickCell(t);live=(t>>6u)<brickCount()&&inBox(c);}
  // Every invocation reaches the barrier: the returns come after it.
  if(HRR_SHARED){
    var v=vec3f(0.0);
    if(live){v=previous(cellIdx(c)).xyz;}
    bulkVel[t&(WGB-1u)]=v;
    workgroupBarrier();
  }
  if(!live){return;}
  let i=cellIdx(c);
  if(!isBulk(c,i)||skipCell(c)){return;}
  if(sparse){bkInit(c);}
  let hrr=useHrr();
  let early=GRAD_EARLY&&hrr&&!HRR_LOCAL&&BULK_DIAG==0u;
  var G=mat3x3<f32>();
  if(early||(waleOn()&&gradOn())){
    // The shared array follows the dense brick enumeration, which neither a bulk list nor the
    // physical slots of a sparse level do.
    if(HRR_SHARED&&bl.x==0u&&!sparse){G=velGradSh(c,t);}else{G=velGrad(c);}
  }
  var f:array<f32,27>;
  var rho=0.0;var j=vec3f(0.0);
  for(var q=0u;q<27u;q++){let a=ldInB(q,c);f[q]=a;rho+=a;j+=a*vec3f(dirs[q]);}
  let u=j/rho;
  let Ge=gradIf(G);
  var out:array<f32,27>;
  if(COLL==0u){
    var k=lat27(f);
    cmFwdLines(&k,u);
    out=cumRedFrom(k,rho,u,eddyTau(c,i,rho,piNeqCentral(k,rho),Ge,1.0));
  }else{
    let pn=piNeqRaw(f,rho,u);
    let tau=eddyTau(c,i,rho,pn,Ge,1.0);
    if(BULK_DIAG==2u||BULK_DIAG==3u){out=f;}
    else if(hrr){
      if(HRR_LOCAL){out=bulkHrr(f,rho,u,tau,pn,mat3x3<f32>(),1.0);}
      else if(early){out=bulkHrr(f,rho,u,tau,pn,G,HRR_SIGMA);}
      else{out=bulkHrr(f,rho,u,tau,pn,diagGrad(c,i,Ge),HRR_SIGMA);}
    }
    else{out=collMRT(f,rho,u,tau);}
  }
  for(var q=0u;q<27u;q++){ob[q]=out[q];}
  spongeOut(c,u);
  if(BKD==1u){
    // A timing variant: the row is summed so the work stays, and nothing is stored.
    var s=0.0;
    for(var q=0u;q<27u;q++){s+=ob[q];}
    if(bitcast<u32>(s)==0xffffffffu){fput(i,u,s);}
    return;
  }
  flushOut(c);
  if(FOUT){fput(i,u,rho);}
}

// ---- Force reduction -----------------------------------------------------------------------------

var<workgroup> redSum:array<vec4f,128>;
var<workgroup> redMax:array<vec4f,128>;
struct RedPart{s:vec4f,m:vec4f,}
// Sum part (F, unhealthy) and max part (|u|, tau, -rho, rho) of cell i; padding beyond the count.
fn redCell(i:u32)->RedPart{
  if(i>=count()||noCellAt(i)){return RedPart(vec4f(0.0),vec4f(0.0,0.0,-1e10,-1e10));}
  let f=fget(i);
  let F=fread(i);
  let speed=length(f.xyz);
  var h=1.0;
  if(f.w>0.5&&f.w<1.5&&speed<0.25){h=0.0;}
  return RedPart(vec4f(F.xyz,h),vec4f(speed,F.w,-f.w,f.w));
}
// Four groups of 128 cells per workgroup, 32 lanes per group, each lane folding four cells.
@compute @workgroup_size(128)
fn reduceB(@builtin(workgroup_id) wg:vec3u,@builtin(num_workgroups) nwg:vec3u,@builtin(local_invocation_index) l:u32){
  let g=4u*(wg.x+wg.y*nwg.x)+(l>>5u);
  let t=l&31u;
  let b=128u*g+t;
  let a0=redCell(b);let a1=redCell(b+32u);let a2=redCell(b+64u);let a3=redCell(b+96u);
  redSum[l]=(a0.s+a2.s)+(a1.s+a3.s);
  redMax[l]=max(max(a0.m,a2.m),max(a1.m,a3.m));
  workgroupBarrier();
  for(var st=16u;st>0u;st>>=1u){
    if(t<st){redSum[l]=redSum[l]+redSum[l+st];redMax[l]=max(redMax[l],redMax[l+st]);}
    workgroupBarrier();
  }
  if(t==0u&&g<(count()+127u)/128u){summary[2u*g]=redSum[l];summary[2u*g+1u]=redMax[l];}
}

// ---- Face kernel ---------------------------------------------------------------------------------

// Pull of direction q for a face cell: floors, tunnel walls and the symmetry plane by their rules,
// else the stream with only neighbours outside the box dead.
fn facePull(q:u32,c:vec3i)->f32{
  let prev=c-dirs[q];
  if(prev.y<0&&hasFloor()){return floorPull(q,c);}
  let f=symFlip(prev,tunnelFlip(prev));
  if(any(f!=vec3i(1))){return flipPull(q,c,prev,f);}
  return ldInF(q,c);
}

// Face-list cells: fluid cells on the box surface, then the solid cells.
@compute @workgroup_size(128)
fn faceK(@builtin(global_invocation_id) gid:vec3u,@builtin(num_workgroups) nwg:vec3u){
  let k=gid.x+gid.y*nwg.x*128u;
  let fl=faceListStart();
  let nf=links[fl];
  if(nf==0xffffffffu||k>=nf){return;}
  let i=links[fl+1u+k];
  if(i>=count()){return;}
  let c=coord(i);
  if(skipCell(c)){return;}
  let m=compactMask_mask(i);
  if(m>=2u){return;}
  if(m==1u){fput(i,vec3f(0.0),1.0);return;}
  // Face cells have no links: the floor friction applies to all of them in the row y = 0.
  wa.touch=false;
  var u0:vec3f;
  if(p.dims.w==0u&&inflowFace(c)){u0=vec3f(p.fluid.x,0.0,0.0);setEqAll(1.0,u0);}
  else{
    rhoC=0.0;jC=vec3f(0.0);
    for(var q=0u;q<27u;q++){let a=facePull(q,c);fc[q]=a;rhoC+=a;jC+=a*vec3f(dirs[q]);}
    u0=floorFriction(c,jC/rhoC);
  }
  let u=tunnelFaces(c,u0);
  let rho=rhoC;
  let hrr=useHrr();
  var G=mat3x3<f32>();
  if(hrr||(waleOn()&&gradOn())){G=velGrad(c);}
  let Ge=gradIf(G);
  var out:array<f32,27>;
  if(COLL==0u){
    var km=lat27(fc);
    cmFwdLines(&km,u);
    out=cumRedFrom(km,rho,u,eddyTau(c,i,rho,piNeqCentral(km,rho),Ge,1.0));
  }else{
    let pn=piNeqRaw(fc,rho,u);
    let tau=eddyTau(c,i,rho,pn,Ge,1.0);
    if(hrr){out=bulkHrr(fc,rho,u,tau,pn,G,HRR_SIGMA);}else{out=collMRT(fc,rho,u,tau);}
  }
  for(var q=0u;q<27u;q++){ob[q]=out[q];}
  spongeOut(c,u);
  flushOut(c);
  fput(i,u,rho);
}

// Wall cells: one invocation per entry of the wall list.
@compute @workgroup_size(128)
fn step(@builtin(global_invocation_id) gid:vec3u,@builtin(num_workgroups) nwg:vec3u){
  let k=gid.x+gid.y*nwg.x*128u;
  if(k>=wallCount()){return;}
  let i=wallCell(k);
  if(i>=count()){return;}
  let m=compactMask_mask(i);
  if(m==0u){return;}
  let c=coord(i);
  if(skipCell(c)){return;}
  if(m==1u){fput(i,vec3f(0.0),1.0);if(OUT){fstore(i,vec4f(0.0));}return;}
  wallGather(c,i,m);
  wallCorrections(c,i,m);
  var u=floorFriction(c,jC/rhoC);
  u=tunnelFaces(c,u);
  let rho=rhoC;
  let pn=wallMoments(rho,u);
  let G=velGrad(c);
  var csDamp=1.0;
  if(wallMode()==3u&&wa.touch){csDamp=wallCsDamping(c,i);}
  let tau=eddyTau(c,i,rho,pn,gradIf(G),csDamp);
  ob=wallCollide(rho,u,tau,pn,G);
  spongeOut(c,u);
  storeWall(c,m);
  if(WDIAG){wallDiagRecord(c,i,m,u,rho,tau);}
  fput(i,u,rho);
  if(OUT){forceOut(i,vec4f(wa.force,tau));}
}

// Wall records: the cell's 27 post-collision populations before the first step.
@compute @workgroup_size(128)
fn snapWall(@builtin(global_invocation_id) gid:vec3u,@builtin(num_workgroups) nwg:vec3u){
  let k=gid.x+gid.y*nwg.x*128u;
  if(k>=wallCount()){return;}
  let i=wallCell(k);
  if(i>=count()){return;}
  let m=compactMask_mask(i);
  if(m<2u){return;}
  let c=coord(i);
  for(var q=0u;q<27u;q++){boundaryPost[(m-2u)*27u+q]=ppLive(q,c);}
}

// Floor records of a slip floor: one invocation per downward direction and floor column.
@compute @workgroup_size(128)
fn snapFloorQ(@builtin(global_invocation_id) gid:vec3u,@builtin(num_workgroups) nwg:vec3u){
  if(!slipFloor()){return;}
  let k=gid.x+gid.y*nwg.x*128u;
  let n=p.dims.x*p.dims.z;
  if(k>=9u*n){return;}
  let kc=k%n;
  let q=YDN[k/n];
  let c=vec3i(i32(kc%p.dims.x),0,i32(kc/p.dims.x));
  if(solidIdx(cellIdx(c))){return;}
  boundaryPost[floorRec(kc)+q]=ppLive(q,c);
}

// ---- Level nesting: parent to child --------------------------------------------------------------

override SLOT:u32=0u;

fn invocation(gid:vec3u,nwg:vec3u)->u32{return gid.x+gid.y*nwg.x*128u;}
fn boxFaces(F:vec3i)->u32{return u32(2*(F.y*F.z+F.x*F.z+F.x*F.y));}

// The shell cells' post-collision populations, as their neighbours would pull them this step.
@compute @workgroup_size(128)
fn saveE(@builtin(global_invocation_id) gid:vec3u,@builtin(num_workgroups) nwg:vec3u){
  let k=invocation(gid,nwg);
  if(!hasChild()){return;}
  let S=shellDims();
  var c:vec3i;
  var d:u32;
  if(lrP()){
    // Shell cell k of the list, into its own seven vec4.
    let h=lrHP();
    if(k>=mu(h+7u)){return;}
    c=cLo()-vec3i(1)+splitIdx(mu(mu(h+4u)+k),S);
    d=mu(h+1u)+7u*k;
  }else{
    if(k>=boxFaces(S)){return;}
    c=cLo()-vec3i(1)+faceCell(k,vec3u(S));
    if(!inShell(c)){return;}
    d=p.off.x+7u*gIdx(c-cLo()+vec3i(1),S);
  }
  for(var j=0u;j<6u;j++){
    let q=4u*j;
    mom[d+j]=vec4f(postPrev(q,c),postPrev(q+1u,c),postPrev(q+2u,c),postPrev(q+3u,c));
  }
  mom[d+6u]=vec4f(postPrev(24u,c),postPrev(25u,c),postPrev(26u,c),0.0);
}

// Direction q of ghost c from the saved parent values: its own parent cell on the first pass, the
// parent of the fine cell upstream on the second. Below a touching floor a slip floor mirrors and
// a wall bounces back with the floor's motion; below the symmetry plane the source is mirrored.
struct ExSrc{c:vec3i,q:u32,fl:bool,}
fn explodeSrc(c:vec3i,q:u32,pass2:bool)->ExSrc{
  var r=ExSrc(c,q,false);
  if(pass2){r.c=c-dirs[q];}
  let t=touchAxes(p.phi.w);
  if(r.c.y<0&&t.y==1){
    if(p.test.y>1.5){r.c.y=0;r.q=mirror(q,vec3i(1,-1,1));}
    else{r=ExSrc(c,opposite[q],true);}
  }
  if(r.c.z<0&&t.z==1){r.c.z=-r.c.z-1;r.q=mirror(r.q,vec3i(1,1,-1));}
  return r;
}
// What a moving floor adds to direction q bounced back at it.
fn floorAdd(q:u32)->f32{return 6.0*weight(q)*f32(dirs[q].x)*p.test.w;}
fn explodeV(c:vec3i,q:u32,b:vec3i)->f32{
  let r=explodeSrc(c,q,PASS2);
  var add=0.0;
  if(r.fl){add=floorAdd(q);}
  return eAtLR(parentOf(r.c),parentOf(c),b,r.q)+add;
}

// The explode plan (LR child): per ghost j and plane s the entry at (header word 14) + s·nG + j.
// Plane 0 the word of the ghost's pair 0, planes 1..27 and 28..54 each direction's saved value on
// the first and second pass, plane 55 the ghost's cell index; bit 30 marks an entry.
fn epTry(s0:vec3i,qq:u32)->u32{
  let h=lrHC();
  let code=lrShellAt(h,s0+vec3i(1),pShellDims());
  if(code>=LR_COVERED){return 0u;}
  return (mu(h+1u)+7u*code+(qq>>2u))*4u+(qq&3u)+1u;
}
fn epEnc(c:vec3i,q:u32,pass2:bool)->u32{
  let r=explodeSrc(c,q,pass2);
  var w=epTry(parentOf(r.c),r.q);
  if(w==0u){w=epTry(parentOf(c),r.q);}
  return 0x40000000u|(select(0u,1u,r.fl)<<29u)|w;
}
fn epVal(x:u32,q:u32)->f32{
  let w=x&0x1fffffffu;
  var v=0.0;
  if(w!=0u){v=bitcast<f32>(mu(w-1u));}
  if((x&0x20000000u)!=0u){v+=floorAdd(q);}
  return v;
}
fn explodePlanned()->bool{return LR_EPLAN&&lrC()&&mu(lrHC()+14u)!=0u;}

@compute @workgroup_size(128)
fn lrPlanE(@builtin(global_invocation_id) gid:vec3u,@builtin(num_workgroups) nwg:vec3u){
  let k=invocation(gid,nwg);
  if(!lrC()){return;}
  let h=lrHC();
  let ng=mu(h+9u);
  let at=mu(h+14u);
  if(at==0u||k>=56u*ng){return;}
  let s=k/ng;
  let j=k-s*ng;
  let c=lrGhostCell(j);
  var e:u32;
  if(s==0u){e=0x40000000u|pw(c,0u);}
  else if(s<28u){e=epEnc(c,s-1u,false);}
  else if(s<55u){e=epEnc(c,s-28u,true);}
  else{e=0x40000000u|index(c);}
  muSet(at+s*ng+j,e);
}

// One population word (two directions) of one ghost per invocation, into the copy the sub-step reads.
@compute @workgroup_size(128)
fn explodeQ(@builtin(global_invocation_id) gid:vec3u,@builtin(num_workgroups) nwg:vec3u){
  let k=invocation(gid,nwg);
  let F=vec3i(p.dims.xyz);
  if(!isChild()){return;}
  if(explodePlanned()){explodePlannedQ(k);return;}
  var nf=boxFaces(F);
  if(lrC()){nf=mu(lrHC()+9u);}
  if(k>=14u*nf){return;}
  let pr=k/nf;
  var c:vec3i;
  if(lrC()){c=lrGhostCell(k-pr*nf);}else{c=faceCell(k-pr*nf,vec3u(F));}
  if(!fineEdge(c)){return;}
  let b=pShellDims();
  var hi=0u;
  if(pr<13u){hi=abBits(2u*pr+1u,explodeV(c,2u*pr+1u,b));}
  abWr(ODD,pw(c,pr),abBits(2u*pr,explodeV(c,2u*pr,b))|(hi<<16u));
}

// Pair pr of ghost j from the explode plan: one table word per value.
fn explodePlannedQ(k:u32){
  let h=lrHC();
  let ng=mu(h+9u);
  if(k>=14u*ng){return;}
  let pr=k/ng;
  let tb=mu(h+14u)+k-pr*ng;
  var o=1u;
  if(PASS2){o=28u;}
  let q0=2u*pr;
  var hi=0u;
  if(pr<13u){hi=abBits(q0+1u,epVal(mu(tb+(o+q0+1u)*ng),q0+1u));}
  abWr(ODD,(mu(tb)&0x3fffffffu)+64u*pr,abBits(q0,epVal(mu(tb+(o+q0)*ng),q0))|(hi<<16u));
}

fn ghostField(i:u32,rho:f32,m:vec3f){
  let w=fpk(m/max(rho,1e-6),rho);
  field[i]=w;
  previousField[i]=w;
  fstore(i,vec4f(0.0,0.0,0.0,p.fluid.y));
}

// The ghosts' macro field from the values of the first pass; no force at a ghost.
@compute @workgroup_size(128)
fn explodeF(@builtin(global_invocation_id) gid:vec3u,@builtin(num_workgroups) nwg:vec3u){
  let k=invocation(gid,nwg);
  let F=vec3i(p.dims.xyz);
  if(!isChild()){return;}
  var rho=0.0;
  var m=vec3f(0.0);
  if(explodePlanned()){
    let h=lrHC();
    let ng=mu(h+9u);
    if(k>=ng){return;}
    let tb=mu(h+14u)+k;
    for(var q=0u;q<27u;q++){let v=epVal(mu(tb+(1u+q)*ng),q);rho+=v;m+=v*vec3f(dirs[q]);}
    ghostField(mu(tb+55u*ng)&0x3fffffffu,rho,m);
    return;
  }
  var c:vec3i;
  if(lrC()){
    if(k>=mu(lrHC()+9u)){return;}
    c=lrGhostCell(k);
  }else{
    if(k>=boxFaces(F)){return;}
    c=faceCell(k,vec3u(F));
  }
  if(!fineEdge(c)){return;}
  let b=pShellDims();
  for(var q=0u;q<27u;q++){let v=explodeV(c,q,b);rho+=v;m+=v*vec3f(dirs[q]);}
  ghostField(cellIdx(c),rho,m);
}

// ---- Level nesting: child to parent --------------------------------------------------------------

// The packet the live fine cell c - e_q sent into ghost c; 0 from ghosts, solid cells and outside.
// The fine cell that sends direction q into ghost c, and the direction it keeps it under;
// ok when that cell is stepped (in the grid, no ghost, no off cell, not solid).
struct ColSrc{c:vec3i,q:u32,ok:bool,}
fn collectSrc(c:vec3i,q:u32,F:vec3i,sz:bool,fy:bool)->ColSrc{
  var s=c-dirs[q];
  var qs=q;
  if(sz&&s.z<0){s.z=-s.z-1;qs=mirror(qs,vec3i(1,1,-1));}
  if(fy&&s.y<0){s.y=-s.y-1;qs=mirror(qs,vec3i(1,-1,1));}
  if(any(s<vec3i(0))||any(s>=F)){return ColSrc(s,qs,false);}
  var dead=false;
  if(lrC()){dead=lrCodeF(s)!=LR_ACTIVE;}else{dead=isGhostF(s,F,ghostOff());}
  return ColSrc(s,qs,!dead&&!solidIdx(cellIdx(s)));
}
fn collectV(c:vec3i,q:u32,F:vec3i,sz:bool,fy:bool)->f32{
  if(q==0u||q>26u){return 0.0;}
  let r=collectSrc(c,q,F,sz,fy);
  if(!r.ok){return 0.0;}
  return ppLive(r.q,r.c);
}
fn collectFlags()->vec2<bool>{let t=touchAxes(p.phi.w);return vec2<bool>(t.z==1,t.y==1&&p.test.y>1.5);}

// The collect plan (LR child): per ghost j and direction q = 1..26 the entry at
// (header word 13) + 26j + q - 1: 0 when nothing arrives, else bit 30, bit 29 for the high half and
// the population word plus one. The copy is chosen when the entry is read.
@compute @workgroup_size(128)
fn lrPlanC(@builtin(global_invocation_id) gid:vec3u,@builtin(num_workgroups) nwg:vec3u){
  let k=invocation(gid,nwg);
  if(!lrC()){return;}
  let h=lrHC();
  let at=mu(h+13u);
  if(at==0u||k>=26u*mu(h+9u)){return;}
  let j=k/26u;
  let q=1u+k-26u*j;
  let f=collectFlags();
  let r=collectSrc(lrGhostCell(j),q,vec3i(p.dims.xyz),f.x,f.y);
  var e=0u;
  if(r.ok){e=0x40000000u|((r.q&1u)<<29u)|(pw(r.c,r.q>>1u)+1u);}
  muSet(at+k,e);
}
fn collectPlanned()->bool{return LR_CPLAN&&lrC()&&mu(lrHC()+13u)!=0u;}
fn collectPlanV(at:u32,q:u32)->f32{
  if(q==0u||q>26u){return 0.0;}
  let x=mu(at+q-1u);
  if(x==0u){return 0.0;}
  let w=abRd(ODD,(x&0x1fffffffu)-1u);
  return abDec(q,(w>>(((x>>29u)&1u)*16u))&0xffffu);
}

// One vec4 of a ghost slot per invocation: SLOT 2 the first sub-step's packets, else the second's.
@compute @workgroup_size(128)
fn collectQ(@builtin(global_invocation_id) gid:vec3u,@builtin(num_workgroups) nwg:vec3u){
  let k=invocation(gid,nwg);
  let F=vec3i(p.dims.xyz);
  if(!isChild()){return;}
  var nf=boxFaces(F);
  if(lrC()){nf=mu(lrHC()+9u);}
  if(k>=7u*nf){return;}
  let j=k/7u;
  let jv=k-7u*j;
  let q=4u*jv;
  if(collectPlanned()){
    let h=lrHC();
    var d=mu(h+3u)+14u*j+jv;
    if(SLOT==2u){d+=7u;}
    let at=mu(h+13u)+26u*j;
    mom[d]=vec4f(collectPlanV(at,q),collectPlanV(at,q+1u),collectPlanV(at,q+2u),collectPlanV(at,q+3u));
    return;
  }
  var c:vec3i;
  if(lrC()){c=lrGhostCell(j);}else{c=faceCell(j,vec3u(F));}
  if(!fineEdge(c)){return;}
  let f=collectFlags();
  let sz=f.x;
  let fy=f.y;
  var d:u32;
  if(lrC()){d=mu(lrHC()+3u)+14u*lrCodeF(c)+jv;}else{d=p.off2.y+14u*gIdx(c,F)+jv;}
  if(SLOT==2u){d+=7u;}
  mom[d]=vec4f(collectV(c,q,F,sz,fy),collectV(c,q+1u,F,sz,fy),collectV(c,q+2u,F,sz,fy),collectV(c,q+3u,F,sz,fy));
}

// Mass-weighted velocity and mean density of the fluid children of each covered parent cell.
@compute @workgroup_size(128)
fn gather(@builtin(global_invocation_id) gid:vec3u,@builtin(num_workgroups) nwg:vec3u){
  var i=invocation(gid,nwg);
  let n=vec3i(p.phi.xyz)-vec3i(p.plo.xyz)+vec3i(1);
  if(LR_GLIST&&lrC()){
    // Only the covered parent cells, from their list.
    let h=lrHC();
    if(i>=mu(h+8u)){return;}
    i=mu(mu(h+5u)+i);
  }
  if(!isChild()||i>=vol(n)){return;}
  let l=splitIdx(i,n);
  var rs=0.0;
  var m=vec3f(0.0);
  var k=0.0;
  for(var o=0u;o<8u;o++){
    let ci=cellIdx(2*l+kidOff(o)+ghostOff());
    if(solidIdx(ci)){continue;}
    let v=fget(ci);
    rs+=v.w;m+=v.w*v.xyz;k+=1.0;
  }
  if(k<0.5){rs=1.0;k=1.0;}
  mom[p.off.w+bIdx(l+vec3i(1),pShellDims())]=vec4f(m/rs,rs/k);
}

// The covered parent cells show the child's average.
@compute @workgroup_size(128)
fn restrictL(@builtin(global_invocation_id) gid:vec3u,@builtin(num_workgroups) nwg:vec3u){
  let j=invocation(gid,nwg);
  if(!hasChild()){return;}
  // A locally refined box walks its shell box: every unrefined cell there (in the level) hands
  // its own field to the child's off cells below it.
  var n=cHi()-cLo()+vec3i(1);
  var lo=cLo();
  if(lrP()){n=shellDims();lo=cLo()-vec3i(1);}
  if(j>=vol(n)){return;}
  let c=lo+splitIdx(j,n);
  if(!inBox(c)){return;}
  let i=index(c);
  let at=p.off.y+bIdx(c-cLo()+vec3i(1),shellDims());
  if(!inInner(c)){
    mom[at]=fget(i);
    return;
  }
  if(solidIdx(i)){fput(i,vec3f(0.0),1.0);fstore(i,vec4f(0.0));return;}
  let m0=mom[at];
  fput(i,m0.xyz,m0.w);
  fstore(i,vec4f(0.0,0.0,0.0,p.fluid.y));
}

// A fine cell and direction, mirrored back into the grid across a touching floor or plane.
struct FineDir{c:vec3i,q:u32,}
fn fineMirror(h:vec3i,q:u32,symZ:bool,flY:bool)->FineDir{
  var r=FineDir(h,q);
  if(symZ&&r.c.z<0){r.c.z=-r.c.z-1;r.q=mirror(r.q,vec3i(1,1,-1));}
  if(flY&&r.c.y<0){r.c.y=-r.c.y-1;r.q=mirror(r.q,vec3i(1,-1,1));}
  return r;
}
// Direction q of slot sl (0 or 7) of fine cell h; 0 unless h is a ghost.
fn gGet(h:vec3i,F:vec3i,g0:vec3i,q:u32,sl:u32)->f32{
  if(lrP()){
    let hd=lrHP();
    let code=lrFineAt(hd,h,F);
    if(code>=LR_OFF){return 0.0;}
    return mom[mu(hd+3u)+14u*code+sl+(q>>2u)][q&3u];
  }
  if(!isGhostF(h,F,g0)){return 0.0;}
  return mom[p.off2.x+14u*gIdx(h,F)+sl+(q>>2u)][q&3u];
}
// Whether direction q of covered cell c leaves towards a shell cell (x), and the mean of the eight
// fine packets that crossed the same interface over both sub-steps (y).
fn rqVal(q:u32,c:vec3i)->vec2f{
  let g0=cGhostOff();
  let F=kidDims();
  let t=touchAxes(p.chi.w);
  let symZ=t.z==1;
  let flY=t.y==1&&p.test.y>1.5;
  let C=c+dirs[q];
  var Cm=C;
  if(symZ&&Cm.z<0){Cm.z=-Cm.z-1;}
  if(flY&&Cm.y<0){Cm.y=-Cm.y-1;}
  if(!inShell(Cm)){return vec2f(0.0);}
  let L=C-cLo();
  var sum=0.0;
  for(var o=0u;o<8u;o++){
    let h=2*L+kidOff(o)+g0;
    let a=fineMirror(h,q,symZ,flY);
    let b=fineMirror(h-dirs[q],q,symZ,flY);
    sum+=gGet(a.c,F,g0,a.q,7u)+gGet(b.c,F,g0,b.q,0u);
  }
  return vec2f(1.0,sum*0.125);
}

// The parent words of covered cells that shell cells pull next step, one word per invocation.
@compute @workgroup_size(128)
fn restrictQ(@builtin(global_invocation_id) gid:vec3u,@builtin(num_workgroups) nwg:vec3u){
  let k=invocation(gid,nwg);
  if(!hasChild()){return;}
  let n=cHi()-cLo()+vec3i(1);
  var nf=boxFaces(n);
  if(lrP()){nf=mu(lrHP()+8u);}
  if(k>=14u*nf){return;}
  let pr=k/nf;
  var c:vec3i;
  if(lrP()){c=cLo()+splitIdx(mu(mu(lrHP()+5u)+k-pr*nf),n);}
  else{c=cLo()+faceCell(k-pr*nf,vec3u(n));}
  if(!inInner(c)||solidIdx(cellIdx(c))){return;}
  let q0=2u*pr;
  var r0=vec2f(0.0);
  var r1=vec2f(0.0);
  if(q0>=1u){r0=rqVal(q0,c);}
  if(q0+1u<=26u){r1=rqVal(q0+1u,c);}
  if(r0.x<0.5&&r1.x<0.5){return;}
  let e=pw(c,pr);
  var w=abRd(ODD,e);
  if(r0.x>0.5){w=(w&0xffff0000u)|abBits(q0,r0.y);}
  if(r1.x>0.5){w=(w&0xffffu)|(abBits(q0+1u,r1.y)<<16u);}
  abWr(ODD,e,w);
}

// The off cells of a locally refined child show the field of their parent cell.
@compute @workgroup_size(128)
fn lrFill(@builtin(global_invocation_id) gid:vec3u,@builtin(num_workgroups) nwg:vec3u){
  let i=invocation(gid,nwg);
  if(!lrC()||i>=count()){return;}
  let c=coord(i);
  if(!inBox(c)||lrCodeF(c)!=LR_OFF){return;}
  let s=parentOf(c)+vec3i(1);
  let b=pShellDims();
  if(any(s<vec3i(0))||any(s>=b)){return;}
  let v=mom[p.off.w+bIdx(s,b)];
  let w=fpk(v.xyz,v.w);
  field[i]=w;
  previousField[i]=w;
}

// ---- Level nesting: brick plans of a locally refined pair ---------------------------------------

override EXD:u32=0u;

// The brick-plan header of an LR header h (0 when the plans were not built).
fn bpH(h:u32)->u32{return mu(h+15u);}

// The seven saved vec4 of ghost c's own parent cell; zeros when it is no shell cell.
fn ghostSaved(c:vec3i)->array<vec4f,7>{
  var ev:array<vec4f,7>;
  let h=lrHC();
  let code=lrShellAt(h,parentOf(c)+vec3i(1),pShellDims());
  if(code>=LR_COVERED){return ev;}
  let d=mu(h+1u)+7u*code;
  for(var j=0u;j<7u;j++){ev[j]=mom[d+j];}
  return ev;
}
fn savedAt(ev:ptr<function,array<vec4f,7>>,q:u32)->f32{return (*ev)[q>>2u][q&3u];}

// First pass of one ghost: the words its need mask names from its own parent's saved values, and
// its field from all 27 of them.
fn explodeFirst(c:vec3i,base:u32,nm:u32){
  var ev=ghostSaved(c);
  var rho=0.0;
  var m=vec3f(0.0);
  for(var q=0u;q<27u;q++){let v=savedAt(&ev,q);rho+=v;m+=v*vec3f(dirs[q]);}
  for(var pr=0u;pr<14u;pr++){
    if(((nm>>pr)&1u)==0u){continue;}
    var hi=0u;
    if(pr<13u){hi=abBits(2u*pr+1u,savedAt(&ev,2u*pr+1u));}
    abWr(ODD,base+64u*pr,abBits(2u*pr,savedAt(&ev,2u*pr))|(hi<<16u));
  }
  ghostField(cellIdx(c),rho,m);
}

// All words of one ghost per invocation, in ghost order (by brick in sparse storage).
@compute @workgroup_size(128)
fn explodeB(@builtin(global_invocation_id) gid:vec3u,@builtin(num_workgroups) nwg:vec3u){
  let j=invocation(gid,nwg);
  if(!lrC()){return;}
  let h=lrHC();
  if(j>=mu(h+9u)){return;}
  let c=lrGhostCell(j);
  let base=pw(c,0u);
  let bp=bpH(h);
  var nm=0x3fffu;
  if(bp!=0u&&mu(bp+8u)!=0u){nm=mu(mu(bp+8u)+j);}
  if(!PASS2){explodeFirst(c,base,nm);return;}
  let b=pShellDims();
  for(var pr=0u;pr<14u;pr++){
    if(((nm>>pr)&1u)==0u){continue;}
    var hi=0u;
    if(pr<13u){hi=abBits(2u*pr+1u,explodeV(c,2u*pr+1u,b));}
    abWr(ODD,base+64u*pr,abBits(2u*pr,explodeV(c,2u*pr,b))|(hi<<16u));
  }
}

// Timing probes of the brick explode: each variant does part of the work and stores nothing new.
@compute @workgroup_size(128)
fn explodeD(@builtin(global_invocation_id) gid:vec3u,@builtin(num_workgroups) nwg:vec3u){
  let k=invocation(gid,nwg);
  if(!lrC()){return;}
  let h=lrHC();
  let ng=mu(h+9u);
  if(EXD==6u||EXD==7u){
    if(k>=14u*ng){return;}
    var j=k/14u;
    var w=k-14u*j;
    if(EXD==6u){w=k/ng;j=k-w*ng;}
    let e=pw(lrGhostCell(j),w);
    abWr(ODD,e,abRd(ODD,e));
    return;
  }
  if(k>=ng){return;}
  let c=lrGhostCell(k);
  let base=pw(c,0u);
  if(EXD==1u){if(base==0u){sA[0]=1u;}return;}
  if(EXD==2u||EXD==3u){
    var ev=ghostSaved(c);
    var s=vec4f(0.0);
    for(var j=0u;j<7u;j++){s+=ev[j];}
    var x=0u;
    if(EXD==3u){for(var pr=0u;pr<14u;pr++){x^=abRd(ODD,base+64u*pr);}}
    if(base==0u&&s.x==-1.0){sA[0]=x|1u;}
    return;
  }
  if(EXD==4u){
    for(var pr=0u;pr<14u;pr++){let e=base+64u*pr;abWr(ODD,e,abRd(ODD,e));}
    return;
  }
  if(EXD==8u){
    let i=cellIdx(c);
    let w=field[i];
    field[i]=w;
    previousField[i]=w;
    fstore(i,vec4f(0.0,0.0,0.0,p.fluid.y));
    return;
  }
  explodeFirst(c,base,0x3fffu);
}

// The restricted values of one target and word pair from the listed child words of both copies,
// into the results the parent's restrictW writes.
@compute @workgroup_size(128)
fn restrictG(@builtin(global_invocation_id) gid:vec3u,@builtin(num_workgroups) nwg:vec3u){
  let t=invocation(gid,nwg);
  if(!lrC()){return;}
  let bp=bpH(lrHC());
  if(bp==0u||t>=14u*mu(bp+3u)){return;}
  let k=t/14u;
  let pr=t-14u*k;
  let P=mu(bp)+28u*k;
  let src=mu(bp+1u);
  for(var hh=0u;hh<2u;hh++){
    let q=2u*pr+hh;
    if(q==0u||q>26u){continue;}
    let z=mu(P+1u+q);
    if((z&0x80000000u)==0u){continue;}
    var sum=0.0;
    for(var x=mu(P+q)&0x7fffffffu;x<(z&0x7fffffffu);x++){
      let v=mu(src+x);
      let w=abRd((v&0x10000000u)!=0u,v&0x0fffffffu);
      sum+=abDec(q,(w>>(((v>>29u)&1u)*16u))&0xffffu);
    }
    muSet(mu(bp+2u)+2u*t+hh,0x40000000u|abBits(q,sum*0.125));
  }
}

// The parent words of the restrict targets from the results restrictG left in `mom`.
@compute @workgroup_size(128)
fn restrictW(@builtin(global_invocation_id) gid:vec3u,@builtin(num_workgroups) nwg:vec3u){
  let t=invocation(gid,nwg);
  if(!lrP()){return;}
  let bp=bpH(lrHP());
  if(bp==0u||t>=14u*mu(bp+3u)){return;}
  let k=t/14u;
  let pr=t-14u*k;
  let P=mu(bp)+28u*k;
  let q0=2u*pr;
  let f0=q0>=1u&&(mu(P+1u+q0)&0x80000000u)!=0u;
  let f1=q0+1u<=26u&&(mu(P+2u+q0)&0x80000000u)!=0u;
  if(!f0&&!f1){return;}
  let e=mu(P)+64u*pr;
  var w=abRd(ODD,e);
  let r=mu(bp+2u)+2u*t;
  if(f0){w=(w&0xffff0000u)|(mu(r)&0xffffu);}
  if(f1){w=(w&0xffffu)|((mu(r+1u)&0xffffu)<<16u);}
  abWr(ODD,e,w);
}

// The gather over the listed children of each covered cell.
@compute @workgroup_size(128)
fn gatherB(@builtin(global_invocation_id) gid:vec3u,@builtin(num_workgroups) nwg:vec3u){
  let t=invocation(gid,nwg);
  if(!lrC()){return;}
  let bp=bpH(lrHC());
  if(bp==0u||t>=mu(bp+7u)){return;}
  let a=mu(bp+6u)+9u*t;
  var rs=0.0;
  var m=vec3f(0.0);
  var k=0.0;
  for(var o=0u;o<8u;o++){
    let ci=mu(a+1u+o);
    if(ci==0xffffffffu){continue;}
    let v=fget(ci);
    rs+=v.w;m+=v.w*v.xyz;k+=1.0;
  }
  if(k<0.5){rs=1.0;k=1.0;}
  mom[p.off.w+mu(a)]=vec4f(m/rs,rs/k);
}

// The listed off cells show the field of their parent cell.
@compute @workgroup_size(128)
fn lrFillB(@builtin(global_invocation_id) gid:vec3u,@builtin(num_workgroups) nwg:vec3u){
  let t=invocation(gid,nwg);
  if(!lrC()){return;}
  let bp=bpH(lrHC());
  if(bp==0u||t>=mu(bp+5u)){return;}
  let f=mu(bp+4u)+2u*t;
  let i=mu(f);
  let v=mom[p.off.w+mu(f+1u)];
  let w=fpk(v.xyz,v.w);
  field[i]=w;
  previousField[i]=w;
}
