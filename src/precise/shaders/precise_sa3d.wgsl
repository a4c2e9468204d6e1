// Spalart-Allmaras transport of the finest level: one cell per invocation, the eddy viscosity
// and (16-bit storage) the new SA variable written as pairs by the even lanes.
const SA_SLA=false;
const KAP=0.41;
const CB1=0.1355;
const CB2=0.622;
const SIG=0.6666667;
const CW2=0.3;
const CV1=7.1;
override SA16:bool=true;
// False in the pipeline of a dense level: the driver then builds the kernel without the brick
// lookups, which a test on the header would leave in place and which read storage lane by lane.
override SPARSE:bool=true;

const NONE=0xFFFFFFFFu;

struct U{dims:vec4u,a:vec4f,b:vec4f,o:vec4u}
struct PackedField{uv:u32,wr:u32}

@group(0) @binding(0) var<uniform> P:U;
@group(0) @binding(1) var<storage,read> field:array<PackedField>;
@group(0) @binding(2) var<storage,read> mask:array<u32>;
@group(0) @binding(3) var<storage,read_write> sab:array<u32>;
@group(0) @binding(6) var<storage,read_write> wlm:array<u32>;

var<workgroup> saRes:array<f32,128>;
var<workgroup> saNu:array<f32,128>;

// The word offset of the sparse header in `sab`; 0 on a dense level.
fn sparseAt()->u32{if(!SPARSE){return 0u;}return bitcast<u32>(P.b.w);}

fn cellCount()->u32{
  let h=sparseAt();
  if(h!=0u){return (sab[h+2u]+1u)<<6u;}
  return P.dims.x*P.dims.y*P.dims.z;
}

// Bricks of 4x4x4 cells of the padded grid (one halo cell per side) on a sparse level.
fn brickDims()->vec3u{return (P.dims.xyz+vec3u(5u))/4u;}

fn maskAt(i:u32)->u32{
  let tag=mask[0];
  if(tag==0x4d313600u){return (mask[2u+(i>>1u)]>>((i&1u)*16u))&0xffffu;}
  if(tag==0x4d333200u){return mask[2u+i];}
  return mask[i];
}

fn byteAt(word:u32,i:u32)->u32{return (sab[word+(i>>2u)]>>((i&3u)*8u))&0xffu;}

struct Place{c:vec3i,ok:bool}

// The coordinate of cell i; on a sparse level none in slot 0 and in the halo of the padded grid.
fn coordOf(i:u32)->Place{
  let h=sparseAt();
  if(h==0u){
    let nx=P.dims.x;let ny=P.dims.y;
    return Place(vec3i(i32(i%nx),i32((i/nx)%ny),i32(i/(nx*ny))),true);
  }
  let s=i>>6u;
  if(s==0u){return Place(vec3i(0),false);}
  let b=sab[sab[h+1u]+s];
  let B=brickDims();
  let bc=vec3u(b%B.x,(b/B.x)%B.y,b/(B.x*B.y));
  let l=i&63u;
  let c=vec3i(bc*4u+vec3u(l&3u,(l>>2u)&3u,l>>4u))-vec3i(1);
  let ok=all(c>=vec3i(0))&&all(c<vec3i(P.dims.xyz));
  return Place(c,ok);
}

// The index of an in-grid coordinate; on a sparse level a cell of slot 0 when its brick has none.
fn indexOf(c:vec3i)->u32{
  let h=sparseAt();
  if(h==0u){return u32(c.x)+P.dims.x*(u32(c.y)+P.dims.y*u32(c.z));}
  let g=vec3u(c+vec3i(1));
  let B=brickDims();
  let q=g>>vec3u(2u);
  let slot=sab[sab[h]+q.x+B.x*(q.y+B.y*q.z)];
  let r=g&vec3u(3u);
  return (slot<<6u)+r.x+4u*r.y+16u*r.z;
}

fn velOf(i:u32)->vec3f{
  let f=field[i];
  return vec3f(unpack2x16float(f.uv),unpack2x16float(f.wr).x);
}

// The SA variable of cell j from the half that is read.
fn nGet(j:u32)->f32{
  if(SA16){
    let w=sab[P.o.x+(j>>1u)];
    return unpack2x16float(w>>((j&1u)*16u)).x*(16.0*P.a.y);
  }
  return bitcast<f32>(sab[P.o.x+j]);
}

fn nEnc(v:f32)->u32{return pack2x16float(vec2f(min(v/(16.0*P.a.y),65000.0),0.0))&0xffffu;}

struct Nb{i:u32,flip:bool}

// Face or corner neighbour at n: mirrored below the symmetry plane, none outside or in a solid.
fn nbAt(n0:vec3i)->Nb{
  var n=n0;
  var flip=false;
  if(P.dims.w==1u&&n.z<0){n.z=-n.z-1;flip=true;}
  if(any(n<vec3i(0))||any(n>=vec3i(P.dims.xyz))){return Nb(NONE,false);}
  let j=indexOf(n);
  if(maskAt(j)==1u){return Nb(NONE,false);}
  return Nb(j,flip);
}

fn nbVel(n:Nb)->vec3f{
  var v=velOf(n.i);
  if(n.flip){v.z=-v.z;}
  return v;
}

fn fv1(chi:f32)->f32{let c3=chi*chi*chi;return c3/(c3+CV1*CV1*CV1);}
fn cube(x:f32)->f32{return x*x*x;}

fn utau(s:f32,y:f32,nu:f32)->f32{
  var t=sqrt(nu*s/y);
  if(y*t/nu<11.0){return t;}
  for(var k=0;k<10;k++){t=s/(2.439*log(max(y*t/nu,11.0))+5.2);}
  return t;
}

fn unitAxis(k:i32)->vec3i{
  if(k==0){return vec3i(1,0,0);}
  if(k==1){return vec3i(0,1,0);}
  return vec3i(0,0,1);
}

// Shear-layer adapted factor of the LES length from the velocity gradient (columns d/dx_k).
fn slaFactor(g:mat3x3f,w:vec3f)->f32{
  let s=(g+transpose(g))*0.5;
  let ww=dot(w,w);
  var vtm=1.0;
  if(ww>1e-20){
    let tr=s[0][0]+s[1][1]+s[2][2];
    let tr2=dot(s[0],s[0])+dot(s[1],s[1])+dot(s[2],s[2]);
    vtm=sqrt(6.0)*length(cross(s*w,w))/(ww*sqrt(max(3.0*tr2-tr*tr,1e-30)));
  }
  return clamp(0.1+6.0*(vtm-0.15),0.1,1.0);
}

fn ransScale(i:u32,y:f32)->f32{
  let ow=bitcast<f32>(P.o.w);
  if(ow>=0.0){return 1.0;}
  let yr=min(-ow*f32(byteAt(P.o.z+(cellCount()+3u)/4u,i))/10.0,17.0);
  if(yr>0.0){return smoothstep(yr,1.5*yr,y);}
  return 1.0;
}

fn iddesLength(gu:f32,nt:f32,nu:f32,y:f32,l:f32)->f32{
  let q=max(gu,1e-10)*KAP*KAP*y*y;
  let rdt=nt/q;
  let rdl=nu/q;
  let fdt=1.0-tanh(cube(min(8.0*rdt,4.0)));
  let al=0.25-y;
  let fb=min(2.0*exp(-9.0*al*al),1.0);
  let fdm=max(1.0-fdt,fb);
  var fe1=2.0*exp(-9.0*al*al);
  if(al>=0.0){fe1=2.0*exp(-11.09*al*al);}
  let ft=tanh(cube(min(1.63*1.63*rdt,4.0)));
  let x=min(3.55*3.55*rdl,2.0);
  let x2=x*x;let x8=x2*x2*x2*x2;
  let fl=tanh(x8*x2);
  let fe=max(fe1-1.0,0.0)*(1.0-max(ft,fl));
  return max(fdm*(1.0+fe)*y+(1.0-fdm)*l,0.25);
}

// SA variable at the departure point, trilinear over the corners that are neighbours.
fn departure(c:vec3i,u:vec3f,dt:f32,n0:f32)->f32{
  let x=vec3f(c)-u*dt;
  let b=floor(x);
  let f=x-b;
  let bi=vec3i(b);
  var acc=0.0;
  var ws=0.0;
  for(var dz=0;dz<2;dz++){
    for(var dy=0;dy<2;dy++){
      for(var dx=0;dx<2;dx++){
        var wx=1.0-f.x;if(dx==1){wx=f.x;}
        var wy=1.0-f.y;if(dy==1){wy=f.y;}
        var wz=1.0-f.z;if(dz==1){wz=f.z;}
        let n=nbAt(bi+vec3i(dx,dy,dz));
        if(n.i!=NONE){let w=wx*wy*wz;acc+=w*nGet(n.i);ws+=w;}
      }
    }
  }
  if(ws<1e-3){return n0;}
  return acc/ws;
}

// (eddy viscosity, new SA variable) of cell i.
fn cell(i:u32)->vec2f{
  let at=coordOf(i);
  if(!at.ok){return vec2f(0.0,0.0);}
  let m=maskAt(i);
  if(m==1u){return vec2f(0.0,0.0);}
  let nu=P.a.y;
  let dt=P.a.x;
  let y=max(f32(byteAt(P.o.z,i))/10.0,0.5);
  let u=velOf(i);
  if(m>=2u){
    let ut=utau(max(length(u),1e-9),y,nu);
    let nw=min(KAP*ut*y,P.a.w);
    return vec2f(nw*fv1(nw/nu),nw);
  }
  let c=at.c;
  let n0=nGet(i);
  var g=mat3x3f(vec3f(0.0),vec3f(0.0),vec3f(0.0));
  var grad=vec3f(0.0);
  var dif=0.0;
  let lim=0.16/dt;
  for(var k=0;k<3;k++){
    let e=unitAxis(k);
    let p=nbAt(c+e);
    let q=nbAt(c-e);
    var up=u;var np=n0;var um=u;var nm=n0;var h=0.0;
    if(p.i!=NONE){up=nbVel(p);np=nGet(p.i);h+=1.0;}
    if(q.i!=NONE){um=nbVel(q);nm=nGet(q.i);h+=1.0;}
    g[k]=(up-um)/max(h,1.0);
    grad[k]=(np-nm)/max(h,1.0);
    dif+=min((2.0*nu+n0+np)/(2.0*SIG),lim)*(np-n0)+min((2.0*nu+n0+nm)/(2.0*SIG),lim)*(nm-n0);
  }
  dif+=(CB2/SIG)*dot(grad,grad);
  let w=vec3f(g[1].z-g[2].y,g[2].x-g[0].z,g[0].y-g[1].x);
  let om=length(w);
  let gu=sqrt(dot(g[0],g[0])+dot(g[1],g[1])+dot(g[2],g[2]));
  var l=P.a.z;
  if(SA_SLA){l=P.a.z*slaFactor(g,w);}
  let chi=n0/nu;
  let f1=fv1(chi);
  let nt=n0*f1;
  let rd=(nt+nu)/(max(gu,1e-10)*KAP*KAP*y*y);
  let fd=(1.0-tanh(cube(min(8.0*rd,4.0))))*ransScale(i,y);
  var d=max(y-fd*max(0.0,y-l),0.25);
  if(P.b.z>0.5){d=iddesLength(gu,nt,nu,y,l);}
  let fv2=1.0-chi/(1.0+chi*f1);
  let sb=n0*fv2/(KAP*KAP*d*d);
  var st=om+sb;
  if(sb< -0.7*om){st=om+om*(0.49*om+0.9*sb)/((0.9-1.4)*om-sb);}
  st=max(st,1e-10);
  let r=min(n0/(st*KAP*KAP*d*d),10.0);
  let r2=r*r;
  let gg=r+CW2*(r2*r2*r2-r);
  let g2=gg*gg;
  let fw=gg*pow(65.0/(g2*g2*g2+64.0),1.0/6.0);
  let cw1=CB1/(KAP*KAP)+(1.0+CB2)/SIG;
  let ns=departure(c,u,dt,n0);
  let nn=clamp((ns+dt*(CB1*st*n0+dif))/(1.0+dt*cw1*fw*n0/(d*d)),0.0,P.a.w);
  return vec2f(nn*fv1(nn/nu),nn);
}

@compute @workgroup_size(128)
fn main2(@builtin(workgroup_id) wg:vec3u,@builtin(num_workgroups) nw:vec3u,@builtin(local_invocation_index) l:u32){
  let i=(wg.x+wg.y*nw.x)*128u+l;
  let nc=cellCount();
  var r=vec2f(0.0,0.0);
  if(i<nc){r=cell(i);}
  if(!SA16&&i<nc){sab[P.o.y+i]=bitcast<u32>(r.y);}
  saRes[l]=r.x;
  saNu[l]=r.y;
  workgroupBarrier();
  if((i&1u)==0u&&i<nc){
    var hiT=0.0;
    var hiN=0.0;
    if(i+1u<nc){hiT=saRes[l+1u];hiN=saNu[l+1u];}
    wlm[i>>1u]=pack2x16float(vec2f(saRes[l],hiT));
    if(SA16){sab[P.o.y+(i>>1u)]=nEnc(saNu[l])|(nEnc(hiN)<<16u);}
  }
}
