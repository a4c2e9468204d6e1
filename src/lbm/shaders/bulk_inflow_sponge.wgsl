    let inlet = bitcast<f32>(flow.mode_tau.z);
    var sponge = 0.0;
    if (inlet > 0.0) {
        let d = bitcast<f32>(flow.mode_tau.w);
        let blend = max(0.0, (f32(c.x) - (f32(flow.dims_parity.x) - d)) / (d - 1.0));
        sponge = 0.08 * blend * blend;
    }
    populations[i] = flow_post(0u, p0, inlet, sponge);
