// Nearest binary16 value of x kept as an f32, ties to even: population storage without 16-bit shader floats.
fn q16(x: f32) -> f32 {
    let a = abs(x);
    if (a >= 65520.0) {
        let infinity_bits = 0x7f800000u;
        return select(-1.0, 1.0, x > 0.0) * bitcast<f32>(infinity_bits);
    }
    if (a < 6.1035156e-5) {
        return round(x * 16777216.0) * (1.0 / 16777216.0);
    }
    let b = bitcast<u32>(x);
    return bitcast<f32>((b + 0xfffu + ((b >> 13u) & 1u)) & 0xffffe000u);
}
