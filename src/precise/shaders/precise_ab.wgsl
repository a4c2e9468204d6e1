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

fn count()->u32{return p.dims.x*p.dims.y*p.dims.z;}
fn coord(i:u32)->vec3i{let n=p.dims.xyz;return vec3i(i32(i%n.x),i32((i/n.x)%n.y),i32(i/(n.x*n.y)));}
fn inBox(c:vec3i)->bool{return all(c>=vec3i(0))&&all(c<vec3i(p.dims.xyz));}
// Linear index of a cell inside the box; no wrap, so no division on the pull paths.
fn cellIdx(c:vec3i)->u32{return u32(c.x)+p.dims.x*(u32(c.y)+p.dims.y*u32(c.z));}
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
  if(i>=count()){return;}
  var u=vec3f(p.fluid.x,0.0,0.0);
  if(solidIdx(i)){u=vec3f(0.0);}
  startCell(i,u,1.0);
  fstore(i,vec4f(0.0));
}

// A continued flow: the field the run was handed, solid cells at rest.
@compute @workgroup_size(128)
fn init_flow(@builtin(global_invocation_id) gid:vec3u,@builtin(num_workgroups) nwg:vec3u){
  let i=gid.x+gid.y*nwg.x*128u;
  if(i>=count()){return;}
  let f=fget(i);
  var u=f.xyz;
  var rho=f.w;
  if(solidIdx(i)){u=vec3f(0.0);rho=1.0;}
  startCell(i,u,rho);
}

// ---- Kernels -------------------------------------------------------------------------------------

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

// ---- Eddy viscosity of the bulk and face kernels --------------------------------------------------

override COARSE_CS:f32=0.0;
override COARSE_ALL:bool=false;

fn isChild()->bool{return p.plo.w>0.5;}
fn hasChild()->bool{return p.clo.w>0.5;}
fn frob(m:mat3x3<f32>)->f32{return dot(m[0],m[0])+dot(m[1],m[1])+dot(m[2],m[2]);}
// Column k: the central difference of the previous field's velocity along axis k.
fn velGrad(c:vec3i)->mat3x3<f32>{
  let dx=vec3i(1,0,0);let dy=vec3i(0,1,0);let dz=vec3i(0,0,1);
  return mat3x3<f32>((velAt(c+dx)-velAt(c-dx))/2.0,(velAt(c+dy)-velAt(c-dy))/2.0,(velAt(c+dz)-velAt(c-dz))/2.0);
}
fn waleNu(G:mat3x3<f32>,cw:f32)->f32{
  let G2=G*G;
  let t=(G2[0][0]+G2[1][1]+G2[2][2])/3.0;
  let S=(G+transpose(G))*0.5;
  let Sd=(G2+transpose(G2))*0.5-mat3x3<f32>(vec3f(t,0.0,0.0),vec3f(0.0,t,0.0),vec3f(0.0,0.0,t));
  let a=max(frob(S),1e-30);
  let b=max(frob(Sd),1e-30);
  return cw*cw*pow(b,1.5)/(pow(a,2.5)+pow(b,1.25));
}
// The SA eddy viscosity of cell i, a half per cell in wlm.
fn saNu(i:u32)->f32{return unpack2x16float(wlm[i>>1u])[i&1u];}
// Whether the eddy viscosity reads the velocity gradient (model.w bit 0), and whether WALE is on.
fn gradOn()->bool{return (u32(p.model.w+0.5)&1u)!=0u;}
fn waleOn()->bool{return u32(p.model.x+0.5)==1u;}
// The relaxation time of a bulk or face cell: Smagorinsky on the stress norm, or WALE with a
// Smagorinsky floor, never below the SA eddy viscosity. G is the eddy gradient (zero when off).
fn eddyTau(c:vec3i,i:u32,rho:f32,pn:PiNeq,G:mat3x3<f32>)->f32{
  let norm=sqrt(2.0*(dot(pn.diag,pn.diag)+2.0*dot(pn.cross,pn.cross)))/rho;
  let ls=lesScale(c);
  let tm=p.fluid.y;
  var cs=p.model.z*ls;
  if(COARSE_CS>0.0&&(!isChild()||(COARSE_ALL&&hasChild()))){cs=max(cs,COARSE_CS);}
  var tau=0.5*(tm+sqrt(tm*tm+18.0*cs*cs*norm));
  if(waleOn()){tau=max(tm+3.0*waleNu(G,0.5*ls),0.5*(tm+sqrt(tm*tm+18.0*.01*ls*ls*norm)));}
  if(p.wall.z>1.5&&p.body.w>2.5){tau=max(tau,tm+3.0*saNu(i));}
  return tau;
}

// ---- Outlet sponge -------------------------------------------------------------------------------

// Blends the output row towards the inflow equilibrium (with TUNNEL2 the cell's own velocity) over
// the last L cells of the coarse level, reaching 0.08 at the outlet cell.
fn spongeOut(x:i32,u:vec3f){
  if(p.dims.w!=0u){return;}
  let L=p.fluid.w;
  let r=max(0.0,(f32(x)-(f32(p.dims.x)-L))/(L-1.0));
  let s=0.08*r*r;
  if(s<=0.0){return;}
  var ut=vec3f(p.fluid.x,0.0,0.0);
  if(TUNNEL2){ut=u;}
  for(var q=0u;q<27u;q++){ob[q]=(1.0-s)*ob[q]+s*eq(q,1.0,ut);}
}

// ---- Bulk kernel ---------------------------------------------------------------------------------

override FOUT:bool=true;
override BKD:u32=0u;
override TUNNEL2:bool=false;
override P_OUT:bool=false;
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

// Bulk cells: interior fluid cells without a link, in brick order.
@compute @workgroup_size(WGB)
fn bulk(@builtin(global_invocation_id) gid:vec3u,@builtin(num_workgroups) nwg:vec3u){
  let t=gid.x+gid.y*nwg.x*WGB;
  let c=brickCell(t);
  let live=(t>>6u)<brickCount()&&inBox(c);
  // Every invocation reaches the barrier: the returns come after it.
  if(HRR_SHARED){
    var v=vec3f(0.0);
    if(live){v=previous(cellIdx(c)).xyz;}
    bulkVel[t&(WGB-1u)]=v;
    workgroupBarrier();
  }
  if(!live){return;}
  let i=cellIdx(c);
  if(!isBulk(c,i)){return;}
  let hrr=useHrr();
  let early=GRAD_EARLY&&hrr&&!HRR_LOCAL&&BULK_DIAG==0u;
  var G=mat3x3<f32>();
  if(early||(waleOn()&&gradOn())){
    if(HRR_SHARED){G=velGradSh(c,t);}else{G=velGrad(c);}
  }
  var f:array<f32,27>;
  var rho=0.0;var j=vec3f(0.0);
  for(var q=0u;q<27u;q++){let a=ldInB(q,c);f[q]=a;rho+=a;j+=a*vec3f(dirs[q]);}
  let u=j/rho;
  var Ge=mat3x3<f32>();
  if(gradOn()){Ge=G;}
  var out:array<f32,27>;
  if(COLL==0u){
    var k=lat27(f);
    cmFwdLines(&k,u);
    out=cumRedFrom(k,rho,u,eddyTau(c,i,rho,piNeqCentral(k,rho),Ge));
  }else{
    let pn=piNeqRaw(f,rho,u);
    let tau=eddyTau(c,i,rho,pn,Ge);
    if(BULK_DIAG==2u||BULK_DIAG==3u){out=f;}
    else if(hrr){
      if(HRR_LOCAL){out=bulkHrr(f,rho,u,tau,pn,mat3x3<f32>(),1.0);}
      else if(early){out=bulkHrr(f,rho,u,tau,pn,G,HRR_SIGMA);}
      else{out=bulkHrr(f,rho,u,tau,pn,diagGrad(c,i,Ge),HRR_SIGMA);}
    }
    else{out=collMRT(f,rho,u,tau);}
  }
  for(var q=0u;q<27u;q++){ob[q]=out[q];}
  spongeOut(c.x,u);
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
  if(i>=count()){return RedPart(vec4f(0.0),vec4f(0.0,0.0,-1e10,-1e10));}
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

// ---- Wall law of the floor friction -------------------------------------------------------------

override SPALDING:bool=false;

// The level's kinematic viscosity.
fn nuLevel()->f32{return max((p.fluid.y-0.5)/3.0,1e-12);}
fn spaldF(up:f32,yp:f32)->f32{let k=min(0.41*up,30.0);return up+0.11787*(exp(k)-1.0-k-k*k/2.0-k*k*k/6.0)-yp;}
fn utauSpalding(s:f32,y:f32,nu:f32)->f32{
  var lo=max(s*1e-4,1e-9);
  var hi=2.0*max(s,sqrt(nu*s/max(y,1e-6)));
  for(var n=0;n<40;n++){
    let t=sqrt(lo*hi);
    if(spaldF(s/t,y*t/nu)>0.0){lo=t;}else{hi=t;}
  }
  return sqrt(lo*hi);
}
// Friction velocity for tangential speed s at height y: Spalding's law, or the viscous sublayer
// below y+ = 11 and the log law above it.
fn utau(s:f32,y:f32)->f32{
  let nu=nuLevel();
  if(SPALDING){return utauSpalding(s,y,nu);}
  var t=sqrt(nu*s/y);
  if(y*t/nu<11.0){return t;}
  for(var n=0;n<10;n++){t=s/(2.439*log(max(y*t/nu,11.0))+5.2);}
  return t;
}

// ---- Face kernel ---------------------------------------------------------------------------------

// The direction of e_q with its components multiplied by f (each +-1), by lattice index.
const MIRQ=array<u32,27>(20u,8u,22u,12u,2u,14u,24u,10u,25u,16u,4u,18u,6u,0u,5u,17u,3u,15u,26u,9u,23u,13u,1u,11u,21u,7u,19u);
fn mirror(q:u32,f:vec3i)->u32{let e=dirs[q]*f+vec3i(1);return MIRQ[u32(9*e.x+3*e.y+e.z)];}

// Tunnel faces of the coarse level (test.z: below 0.5 open, to 1.5 closed, above z walls only).
fn symOn()->bool{return p.test.x>0.5;}
fn floorOn()->bool{return p.test.y>0.5;}
fn tunnelClosed()->bool{return p.test.z>=0.5;}
fn yWalls()->bool{return p.test.z>=0.5&&p.test.z<1.5;}
// The cell gets the inflow equilibrium: inflow face, open z faces, open top and bottom.
fn inflowFace(c:vec3i)->bool{
  let n=vec3i(p.dims.xyz)-vec3i(1);
  if(c.x==0&&!(TUNNEL2&&tunnelClosed())){return true;}
  if(!tunnelClosed()&&((c.z==0&&!symOn())||c.z==n.z)){return true;}
  if(!yWalls()&&(c.y==n.y||(c.y==0&&!floorOn()))){return true;}
  return false;
}

// Pull of direction q for a face cell: floors, tunnel walls and the symmetry plane by their rules,
// else the stream with only neighbours outside the box dead.
fn facePull(q:u32,c:vec3i)->f32{
  let e=dirs[q];
  let s=c-e;
  let n=vec3i(p.dims.xyz);
  if(s.y<0&&p.test.y>1.5){
    let qs=mirror(q,vec3i(1,-1,1));
    var sz=c.z-e.z;var qq=qs;
    if(symOn()&&sz<0){sz=-sz-1;qq=mirror(qs,vec3i(1,1,-1));}
    let sx=c.x-e.x;
    if(sx>=0&&sx<n.x&&sz>=0&&sz<n.z&&!solidIdx(cellIdx(vec3i(sx,0,sz)))){
      let base=arrayLength(&boundaryPost)-u32(n.x*n.z)*27u;
      return boundaryPost[base+u32(sx+n.x*sz)*27u+qq];
    }
    return ppLive(opposite[q],c);
  }
  if(s.y<0&&floorOn()){return ppLive(opposite[q],c)+6.0*weight(q)*f32(e.x)*p.test.w;}
  var flip=vec3i(1);
  if(p.test.z>0.5){
    if(p.test.z<1.5&&(s.y>=n.y||(s.y<0&&!floorOn()))){flip.y=-1;}
    if(s.z<0||s.z>=n.z){flip.z=-1;}
  }
  if(symOn()&&s.z<0){flip.z=-1;}
  if(any(flip<vec3i(0))){return postPrev(mirror(q,flip),select(s,c,flip<vec3i(0)));}
  return ldInF(q,c);
}

// Floor friction of a slip floor with wall function, row y = 0: the wall-law shear against the
// floor's motion, taken out of the momentum of every population.
fn floorFriction(f:ptr<function,array<f32,27>>,u:vec3f,rho:f32)->vec3f{
  let ut=vec3f(u.x-p.test.w,0.0,u.z);
  let s=length(ut);
  if(s<=1e-9){return u;}
  let t=utau(s,0.5);
  let F=-rho*min(FLOOR_K*t*t,0.25*s)*ut/s;
  for(var q=0u;q<27u;q++){(*f)[q]+=3.0*weight(q)*dot(vec3f(dirs[q]),F);}
  return u+F/rho;
}

// Populations, density and velocity after the tunnel-face conditions of the coarse level.
struct FaceState{f:array<f32,27>,rho:f32,u:vec3f,}
fn eqRow(rho:f32,u:vec3f)->array<f32,27>{var f:array<f32,27>;for(var q=0u;q<27u;q++){f[q]=eq(q,rho,u);}return f;}
fn faceConditions(c:vec3i,st0:FaceState)->FaceState{
  var st=st0;
  let n=vec3i(p.dims.xyz)-vec3i(1);
  let uin=vec3f(p.fluid.x,0.0,0.0);
  if(inflowFace(c)){st.rho=1.0;st.u=uin;st.f=eqRow(1.0,uin);}
  else if(p.test.z>=0.5&&!TUNNEL2){
    let yFace=yWalls()&&(c.y==n.y||(c.y==0&&!floorOn()));
    let zFace=(c.z==0&&!symOn())||c.z==n.z;
    if(yFace||zFace){
      if(yWalls()&&(c.y==0||c.y==n.y)){st.u.y=0.0;}
      if(zFace){st.u.z=0.0;}
      st.f=eqRow(st.rho,st.u);
    }
  }
  if(TUNNEL2&&tunnelClosed()&&c.x==0){
    st.rho=previous(cellIdx(vec3i(1,c.y,c.z))).w;st.u=uin;st.f=eqRow(st.rho,uin);
  }
  if(c.x==n.x){
    let up=previous(cellIdx(vec3i(n.x-1,c.y,c.z)));
    var ro=up.w;
    if(P_OUT||TUNNEL2){ro=1.0;}
    for(var q=1u;q<27u;q++){
      if(dirs[q].x<0){let o=opposite[q];st.f[q]=eq(q,ro,up.xyz)+st.f[o]-eq(o,ro,up.xyz);}
    }
    var rho=0.0;var j=vec3f(0.0);
    for(var q=0u;q<27u;q++){rho+=st.f[q];j+=st.f[q]*vec3f(dirs[q]);}
    st.rho=rho;st.u=j/rho;
  }
  return st;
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
  let m=compactMask_mask(i);
  if(m>=2u){return;}
  if(m==1u){fput(i,vec3f(0.0),1.0);return;}
  var st:FaceState;
  if(p.dims.w==0u&&inflowFace(c)){
    st.rho=1.0;st.u=vec3f(p.fluid.x,0.0,0.0);st.f=eqRow(1.0,st.u);
  }else{
    var rho=0.0;var j=vec3f(0.0);
    for(var q=0u;q<27u;q++){let a=facePull(q,c);st.f[q]=a;rho+=a;j+=a*vec3f(dirs[q]);}
    st.rho=rho;st.u=j/rho;
    if(c.y==0&&p.test.y>1.5&&(c.x>0||p.dims.w==3u)){st.u=floorFriction(&st.f,st.u,st.rho);}
  }
  if(p.dims.w==0u){st=faceConditions(c,st);}
  let rho=st.rho;let u=st.u;
  var Ge=mat3x3<f32>();
  let hrr=useHrr();
  var G=mat3x3<f32>();
  if(hrr||(waleOn()&&gradOn())){G=velGrad(c);}
  if(gradOn()){Ge=G;}
  var out:array<f32,27>;
  if(COLL==0u){
    var km=lat27(st.f);
    cmFwdLines(&km,u);
    out=cumRedFrom(km,rho,u,eddyTau(c,i,rho,piNeqCentral(km,rho),Ge));
  }else{
    let pn=piNeqRaw(st.f,rho,u);
    let tau=eddyTau(c,i,rho,pn,Ge);
    if(hrr){out=bulkHrr(st.f,rho,u,tau,pn,G,HRR_SIGMA);}else{out=collMRT(st.f,rho,u,tau);}
  }
  for(var q=0u;q<27u;q++){ob[q]=out[q];}
  spongeOut(c.x,u);
  flushOut(c);
  fput(i,u,rho);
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
