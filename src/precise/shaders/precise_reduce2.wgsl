// Second stage of the force reduction: folds a level's (sum, maximum) pairs of vec4 into one pair.
@group(0) @binding(0) var<storage,read> sm:array<vec4f>;
@group(0) @binding(1) var<storage,read_write> outv:array<vec4f,2>;
var<workgroup> ws:array<vec4f,256>;
var<workgroup> wm:array<vec4f,256>;
@compute @workgroup_size(256)
fn main(@builtin(local_invocation_index) i:u32){
  let n=arrayLength(&sm)/2u;
  var s=vec4f(0.0);
  var m=vec4f(-3.4e38);
  for(var k=i;k<n;k+=256u){s+=sm[2u*k];m=max(m,sm[2u*k+1u]);}
  ws[i]=s;
  wm[i]=m;
  workgroupBarrier();
  for(var st=128u;st>0u;st>>=1u){
    if(i<st){ws[i]+=ws[i+st];wm[i]=max(wm[i],wm[i+st]);}
    workgroupBarrier();
  }
  if(i==0u){outv[0]=ws[0];outv[1]=wm[0];}
}
