fn fast_r2_post_unrolled(input_cell: array<f32, 30>) -> array<f32, 20> {
    var result: array<f32, 20>;
    var rho = 0.0;
    var momentum = vec3f(0.0);
    var diag = vec3f(0.0);
    var cross = vec3f(0.0);

