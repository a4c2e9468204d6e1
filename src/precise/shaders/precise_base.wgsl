enable f16;

// Precise D3Q27 kernels, base storage: 16-bit float populations updated in place.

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
