enable f16;
const DIRECTIONS = array<vec3i,27>(/*hole:directions*/);
/*hole:body*/
/*hole:prelude*/
/*hole:fast*/
/*hole:mid*/