enable f16;

// Precise D3Q27 kernels, base storage: one copy of 16-bit float populations updated in place.
//
// This text declares what differs from the A/B text: the storage and its in-place streaming, the
// grid of a single dense level, the side modes, the boundary fallbacks through the streaming read,
// the wall step without its switch variants and the kernels. Every other declaration it names
// (lattice tables, equilibria, collisions, wall laws, override constants) is taken from the A/B
// text as it is stored there, before the text is compiled. The only places a developer switch can
// reach are the lesScale head, the Smagorinsky floor terms and the bulk and step heads.

@group(0) @binding(0) var<uniform> p:Params;
@group(0) @binding(1) var<storage,read_write> s0:array<f16>;
@group(0) @binding(2) var<storage,read_write> s1:array<f16>;
@group(0) @binding(3) var<storage,read_write> s2:array<f16>;
@group(0) @binding(4) var<storage,read_write> s3:array<f16>;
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

// ---- Cells of a dense level ----------------------------------------------------------------------

fn count()->u32{return p.dims.x*p.dims.y*p.dims.z;}
fn coord(i:u32)->vec3i{let n=p.dims.xyz;return vec3i(i32(i%n.x),i32((i/n.x)%n.y),i32(i/(n.x*n.y)));}
fn noCellAt(i:u32)->bool{return false;}
fn cellIdx(c:vec3i)->u32{return u32(c.x)+p.dims.x*(u32(c.y)+p.dims.y*u32(c.z));}
fn pbrick(c:vec3i)->vec2u{
  let g=vec3u(c+vec3i(1));
  let nb=(p.dims.xyz+vec3u(5u))>>vec3u(2u);
  let b=g>>vec3u(2u);
  let l=g&vec3u(3u);
  return vec2u(b.x+nb.x*(b.y+nb.y*b.z),l.x+4u*l.y+16u*l.z);
}

// ---- Base storage --------------------------------------------------------------------------------

// Direction q lives in buffer q / 7 (0-6, 7-13, 14-20, 21-26), seven directions per brick in the
// first three buffers and six in the last; the 64 lanes of a brick are consecutive.
fn pbuf(q:u32)->u32{return select(0u,1u,q>=7u)+select(0u,1u,q>=14u)+select(0u,1u,q>=21u);}
fn pel(q:u32,a:vec2u,b:u32)->u32{return (select(7u,6u,b==3u)*a.x+q-7u*b)*64u+a.y;}
fn pget(q:u32,c:vec3i)->f32{
  let b=pbuf(q);
  let e=pel(q,pbrick(c),b);
  var h:f32;
  if(b==0u){h=f32(s0[e]);}else if(b==1u){h=f32(s1[e]);}else if(b==2u){h=f32(s2[e]);}else{h=f32(s3[e]);}
  return h/32768.0+weight(q);
}
fn pset(q:u32,c:vec3i,f:f32){
  let b=pbuf(q);
  let e=pel(q,pbrick(c),b);
  let h=f16(clamp((f-weight(q))*32768.0,-65504.0,65504.0));
  if(b==0u){s0[e]=h;}else if(b==1u){s1[e]=h;}else if(b==2u){s2[e]=h;}else{s3[e]=h;}
}

// In-place streaming by parity. An odd direction q and its opposite q + 1 form a pair; a pass of
// parity P reads and writes these slots (direction at cell):
//   q = 0:     reads and writes 0 at c
//   odd q:     P = 0 reads q + 1 at c, writes q at c + e_q;  P = 1 reads q at c, writes q + 1 at c + e_q
//   even q:    P = 0 reads q - 1 at c - e_q, writes q at c;  P = 1 reads q at c - e_q, writes q - 1 at c
// Each slot is read and written by one cell only, and a cell reaches only itself and its thirteen
// neighbours c + e_q with q odd, so the update needs no second copy.
struct Slot{q:u32,c:vec3i,}
fn inSlot(q:u32,c:vec3i)->Slot{
  if(q==0u){return Slot(0u,c);}
  if((q&1u)==1u){return Slot(select(q+1u,q,ODD),c);}
  return Slot(select(q-1u,q,ODD),c-dirs[q]);
}
fn outSlot(q:u32,c:vec3i)->Slot{
  if(q==0u){return Slot(0u,c);}
  if((q&1u)==1u){return Slot(select(q,q+1u,ODD),c+dirs[q]);}
  return Slot(select(q,q-1u,ODD),c);
}
// The incoming population of direction q at the cell. Without a dead rule a pull from outside the
// box reads the halo cell's slot.
fn ldIn(q:u32,c:vec3i)->f32{let s=inSlot(q,c);return pget(s.q,s.c);}
// Sets what the cell pulls in direction q in the next pass of this parity.
fn stIn(q:u32,c:vec3i,v:f32){let s=inSlot(q,c);pset(s.q,s.c,v);}
// Replaces the post-collision population of s in direction q from the previous pass, which the
// shared postPrev reads back through ldIn.
fn setPost(q:u32,s:vec3i,v:f32){stIn(q,s+dirs[q],v);}
// The cell's own post-collision population of the previous pass, which the bounce-back and floor
// fallbacks and the wall snapshot read: through the streaming read, as one copy holds it.
fn ppLive(q:u32,c:vec3i)->f32{return postPrev(q,c);}
// The cell's post-collision population of direction q, written in place.
fn stOut(q:u32,c:vec3i,v:f32){let s=outSlot(q,c);pset(s.q,s.c,v);}

// The post-collision row of the invocation's cell (the outlet sponge blends it before it is stored).
var<private> ob:array<f32,27>;
fn storeRow(c:vec3i){for(var q=0u;q<27u;q++){stOut(q,c,ob[q]);}}
// A population as its 16-bit float holds it, by the device's conversion.
fn qz(q:u32,v:f32)->f32{return f32(f16(clamp((v-weight(q))*32768.0,-65504.0,65504.0)))/32768.0+weight(q);}

// ---- Start of a run ------------------------------------------------------------------------------

// The equilibrium of (u, rho) stored as the post-collision row of a parity-1 pass, which the first
// step (parity 0) pulls; the field entry set to it.
fn startCell(i:u32,u:vec3f,rho:f32){
  let c=coord(i);
  for(var q=0u;q<27u;q++){stOut(q,c,eq(q,rho,u));}
  fput(i,u,rho);
}

@compute @workgroup_size(128)
fn init(@builtin(global_invocation_id) gid:vec3u,@builtin(num_workgroups) nwg:vec3u){
  let i=gid.x+gid.y*nwg.x*128u;
  if(i>=count()){return;}
  var u=vec3f(p.fluid.x,0.0,0.0);
  if(solidIdx(i)){u=vec3f(0.0);}
  startCell(i,u,1.0);
  fstore(i,vec4f(0.0));
}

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

// ---- Relaxation time -----------------------------------------------------------------------------

// Length factor of the LES models: 2 in the two outermost layers of a child level, falling to 1
// at 25 cells from its edge. A base run has one level, so the factor is 1.
fn lesScale(c:vec3i)->f32{if(!isChild()){return 1.0;}
  let n=vec3i(p.dims.xyz);
  var m=min(min(n.x-1-c.x,n.y-1-c.y),min(n.z-1-c.z,c.x));
  let touch=u32(p.phi.w+0.5);
  if((touch&1u)==0u){m=min(m,c.y);}
  if((touch&2u)==0u){m=min(m,c.z);}
  return mix(2.0,1.0,clamp(f32(m-1)/24.0,0.0,1.0));
}
// Smagorinsky on the stress norm, or WALE above its Smagorinsky floor (each kernel writes the
// floor out), never below the SA eddy viscosity.
fn cellTau(i:u32,norm:f32,ls:f32,G:mat3x3<f32>,csDamp:f32,floorTau:f32)->f32{
  let tm=p.fluid.y;
  var tau=tauSmag(tm,lesCs(ls)*csDamp,norm);
  if(waleOn()){tau=max(tm+3.0*waleNu(G,0.5*ls),floorTau);}
  return tauSA(i,tau);
}

// ---- Boundary rules ------------------------------------------------------------------------------

// Any tunnel-wall code reflects the top face, the bottom face without a floor and both z faces.
fn tunnelFlip(prev:vec3i)->vec3i{
  let n=vec3i(p.dims.xyz);
  let walls=p.test.z>0.5;
  var f=vec3i(1);
  if(walls&&(prev.y>=n.y||(prev.y<0&&!hasFloor()))){f.y=-1;}
  if(walls&&(prev.z<0||prev.z>=n.z)){f.z=-1;}
  return f;
}
// Interpolated bounce-back at a body link of direction q, with the moving-wall term and the
// link's momentum exchange. The cell's own and its fluid neighbour's previous populations come
// through the streaming read.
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
  if(d<0.5){a=2.0*d*own+(1.0-2.0*d)*postPrev(qn,nb);}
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
fn wallPull(q:u32,c:vec3i,m:u32,uw:vec3f,moves:bool)->f32{
  let prev=c-dirs[q];
  if(prev.y<0&&hasFloor()){return floorPull(q,c);}
  let f=tunnelFlip(prev);
  if(m!=0u&&all(f==vec3i(1))&&upstreamSolid(prev)){return bodyLink(q,c,m,uw,moves);}
  let g=symFlip(prev,f);
  if(any(g!=vec3i(1))){return flipPull(q,c,prev,g);}
  return ldIn(q,c);
}
fn wallGather(c:vec3i,i:u32,m:u32){
  resetWallAcc();
  movingWallCell(c);
  let moves=linksMove(c);
  var uw=vec3f(0.0);
  if(wallMoves()){uw=cellWallVelocity(c,i);}
  fc[0]=ldIn(0u,c);
  rhoC=fc[0];
  jC=vec3f(0.0);
  for(var q=1u;q<27u;q++){
    let a=wallPull(q,c,m,uw,moves);
    fc[q]=a;
    rhoC+=a;
    jC+=a*vec3f(dirs[q]);
  }
}
fn facePull(q:u32,c:vec3i)->f32{
  let prev=c-dirs[q];
  if(prev.y<0&&hasFloor()){return floorPull(q,c);}
  let f=symFlip(prev,tunnelFlip(prev));
  if(any(f!=vec3i(1))){return flipPull(q,c,prev,f);}
  return ldIn(q,c);
}

// ---- Wall step: model terms without switch variants ----------------------------------------------

// The non-equilibrium basis is built every step: the base storage keeps no cache.
var<private> ncb:array<f32,81>;
fn ncB(k:u32,q:u32,r:u32)->f32{return ncb[27u*k+q];}
fn ncBasis(r:u32,t:vec3f,b:vec3f)->u32{return ncBuild(wa.links,t,b);}
// Wall distance and probe velocity, computed where they are needed.
fn wcYc(c:vec3i,i:u32,m:u32,n:vec3f)->f32{return wallDistN(c,i,m,n);}
fn wcTri(m:u32,x:vec3f)->vec3f{return velTri(x);}
// No mixing zone: with the iMEM model the model alone supplies the wall terms.
fn imemWallVelocity(c:vec3i,i:u32)->vec3f{return vec3f(0.0);}

// The basic iMEM model: the tangential stress the wall law asks for, met by a slip along the
// tangent injected at the links and capped at 1.5 uRef.
fn imemModel(c:vec3i,i:u32,m:u32){
  let ut=ownTangent(i,m);
  let sw=length(ut);
  if(sw<=1e-9){return;}
  let t=ut/sw;
  let T=injectedAlong(t,t);
  if(T<=1e-9){return;}
  let ut2=utau(sw,0.5);
  let tw=rhoC*ut2*ut2*3.0*length(wa.av);
  let ft=dot(wa.force,t);
  let ui=clamp((ft-tw)/T,0.0,1.5*uRef())*t;
  var bl=wa.links;
  loop{if(bl==0u){break;}let q=countTrailingZeros(bl);bl&=bl-1u;
    let d=wCoef[q]*dot(vec3f(dirs[q]),ui);
    addPop(q,d);
    wa.inj+=d;
  }
}
// The wall-model terms, the dimple limit, the non-equilibrium correction and the mass
// correction, in this order.
fn wallCorrections(c:vec3i,i:u32,m:u32){
  let moves=wallMoves()||wheelCell(c);
  if(IMEM&&wallMoves()&&wa.links!=0u){imemModel(c,i,m);}
  if(!NO_KUIL&&moves&&wa.kq>KUIL_T){
    let sc=1.0-KUIL_T/wa.kq;
    var bl=wa.links;
    loop{if(bl==0u){break;}let q=countTrailingZeros(bl);bl&=bl-1u;addPop(q,-sc*wDelta[q]);wa.inj-=sc*wDelta[q];}
  }
  if(wallMoves()&&wa.links!=0u){ncStatus=ncCorrect(i,m);}
  if(!NO_MASS&&moves&&wa.wsum>0.0&&wa.inj!=0.0){
    let dm=MASS_F*wa.inj/wa.wsum;
    var bl=wa.links;
    loop{if(bl==0u){break;}let q=countTrailingZeros(bl);bl&=bl-1u;addPop(q,-dm*weight(q));}
  }
}
fn wallCollide(rho:f32,u:vec3f,tau:f32,pn:PiNeq,G:mat3x3<f32>)->array<f32,27>{
  if(COLL==0u){return collCumFull(fc,rho,u,tau);}
  if(useHrr()){return collHRR(fc,rho,u,tau,pn.diag,pn.cross,G,HRR_SIGMA_WALL);}
  return collMRT(fc,rho,u,tau);
}
// Base side modes: any tunnel-wall code makes the top face, the bottom face without a floor and
// both z faces frictionless walls.
fn inflowFace(c:vec3i)->bool{
  let n=vec3i(p.dims.xyz);
  let closed=p.test.z>0.5;
  let zFace=(c.z==0&&!symOn())||c.z==n.z-1;
  let yFace=c.y==n.y-1||(c.y==0&&!hasFloor());
  return (c.x==0&&!(TUNNEL2&&closed))||(!closed&&(zFace||yFace));
}
fn tunnelFaces(c:vec3i,u0:vec3f)->vec3f{
  if(p.dims.w!=0u){return u0;}
  let n=vec3i(p.dims.xyz);
  let closed=p.test.z>0.5;
  let zFace=(c.z==0&&!symOn())||c.z==n.z-1;
  let top=c.y==n.y-1;
  let bottom=c.y==0&&!hasFloor();
  let uin=vec3f(p.fluid.x,0.0,0.0);
  var u=u0;
  if(inflowFace(c)){setEqAll(1.0,uin);u=uin;}
  else if(closed&&!TUNNEL2&&(top||bottom||zFace)){
    if(c.y==0||top){u.y=0.0;}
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

// ---- Kernels -------------------------------------------------------------------------------------

// Bulk cells: interior fluid cells without a link, in brick order.
@compute @workgroup_size(WGB)
fn bulk(@builtin(global_invocation_id) gid:vec3u,@builtin(num_workgroups) nwg:vec3u){
  let t=gid.x+gid.y*nwg.x*WGB;
  let c=brickCell(t);
  if((t>>6u)>=brickCount()||!inBox(c)){return;}
  let i=cellIdx(c);
  if(!isBulk(c,i)){return;}
  var f:array<f32,27>;
  var rho=0.0;var j=vec3f(0.0);
  for(var q=0u;q<27u;q++){let a=ldIn(q,c);f[q]=a;rho+=a;j+=a*vec3f(dirs[q]);}
  let u=j/rho;
  let hrr=useHrr();
  var G=mat3x3<f32>();
  if(hrr||(waleOn()&&gradOn())){G=velGrad(c);}
  let Ge=gradIf(G);
  let ls=lesScale(c);
  let tm=p.fluid.y;
  var k=lat27(f);
  var pn:PiNeq;
  if(COLL==0u){cmFwdLines(&k,u);pn=piNeqCentral(k,rho);}else{pn=piNeqRaw(f,rho,u);}
  let norm=stressNorm(pn,rho);
  let tau=cellTau(i,norm,ls,Ge,1.0,0.5*(tm+sqrt(tm*tm+18.0*.01*ls*ls*norm)));
  var out:array<f32,27>;
  if(COLL==0u){out=cumRedFrom(k,rho,u,tau);}
  else if(hrr){out=bulkHrr(f,rho,u,tau,pn,G,HRR_SIGMA);}
  else{out=collMRT(f,rho,u,tau);}
  for(var q=0u;q<27u;q++){ob[q]=out[q];}
  spongeOut(c,u);
  storeRow(c);
  if(FOUT){fput(i,u,rho);}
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
  let ls=lesScale(c);
  let tm=p.fluid.y;
  var km=lat27(fc);
  var pn:PiNeq;
  if(COLL==0u){cmFwdLines(&km,u);pn=piNeqCentral(km,rho);}else{pn=piNeqRaw(fc,rho,u);}
  let norm=stressNorm(pn,rho);
  let tau=cellTau(i,norm,ls,Ge,1.0,0.5*(tm+sqrt(tm*tm+18.0*.01*ls*ls*norm)));
  var out:array<f32,27>;
  if(COLL==0u){out=cumRedFrom(km,rho,u,tau);}
  else if(hrr){out=bulkHrr(fc,rho,u,tau,pn,G,HRR_SIGMA);}
  else{out=collMRT(fc,rho,u,tau);}
  for(var q=0u;q<27u;q++){ob[q]=out[q];}
  spongeOut(c,u);
  storeRow(c);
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
  let ls=lesScale(c);
  let tm=p.fluid.y;
  let norm=stressNorm(pn,rho);
  let tau=cellTau(i,norm,ls,gradIf(G),csDamp,0.5*(tm+sqrt(tm*tm+18.0*.01*ls*ls*norm)));
  ob=wallCollide(rho,u,tau,pn,G);
  spongeOut(c,u);
  let r=(m-2u)*27u;
  for(var q=0u;q<27u;q++){boundaryPost[r+q]=qz(q,ob[q]);}
  storeRow(c);
  fput(i,u,rho);
  if(OUT){forceOut(i,vec4f(wa.force,tau));}
}

// Floor records of a slip floor: one invocation per direction and floor column, all 27 directions.
@compute @workgroup_size(128)
fn snapFloorQ(@builtin(global_invocation_id) gid:vec3u,@builtin(num_workgroups) nwg:vec3u){
  if(!slipFloor()){return;}
  let k=gid.x+gid.y*nwg.x*128u;
  let n=p.dims.x*p.dims.z;
  if(k>=27u*n){return;}
  let kc=k%n;
  let q=k/n;
  let c=vec3i(i32(kc%p.dims.x),0,i32(kc/p.dims.x));
  if(solidIdx(cellIdx(c))){return;}
  boundaryPost[floorRec(kc)+q]=ppLive(q,c);
}
