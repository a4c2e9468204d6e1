#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets: fuzz/corpus/stl and fuzz/corpus/wgsl.

STL seeds: the sample models in assets/ and a few small hand-made ASCII and binary
files that reach the reader's branches. WGSL seeds: the .wgsl files of the program and
every raw-string WGSL text in src/, tests/ and bench/. Run from anywhere; the corpora
are rewritten, so files added by hand belong in this script.
"""
import hashlib
import pathlib
import re
import shutil
import struct

ROOT = pathlib.Path(__file__).resolve().parent.parent
CORPUS = ROOT / "fuzz" / "corpus"


def binary_stl(triangles, header=b"seed"):
    data = header.ljust(80, b"\0")[:80] + struct.pack("<I", len(triangles))
    for tri in triangles:
        data += struct.pack("<3f", 0.0, 0.0, 1.0)
        for vertex in tri:
            data += struct.pack("<3f", *vertex)
        data += b"\0\0"
    return data


def ascii_stl(triangles, facet="facet", sep=" ", eol="\n"):
    lines = ["solid seed"]
    for tri in triangles:
        lines.append(f"{facet} normal 0 0 1")
        lines.append("outer loop")
        for x, y, z in tri:
            lines.append(sep.join(["vertex", str(x), str(y), str(z)]))
        lines.append("endloop")
        lines.append("endfacet")
    lines.append("endsolid seed")
    return (eol.join(lines) + eol).encode()


TETRA = [
    [(0, 0, 0), (1, 0, 0), (0, 1, 0)],
    [(0, 0, 0), (0, 0, 1), (1, 0, 0)],
    [(0, 0, 0), (0, 1, 0), (0, 0, 1)],
    [(1, 0, 0), (0, 0, 1), (0, 1, 0)],
]


def stl_seeds():
    seeds = {
        "binary_tetra.stl": binary_stl(TETRA),
        "binary_solid_header.stl": binary_stl(TETRA[:1], header=b"solid but binary"),
        "binary_extra_byte.stl": binary_stl(TETRA[:1]) + b"\0",
        "binary_count_only.stl": binary_stl([]),
        "ascii_tetra.stl": ascii_stl(TETRA),
        "ascii_caps_facet.stl": ascii_stl(TETRA[:2], facet="FACET"),
        "ascii_tabs_crlf.stl": ascii_stl(TETRA[:1], sep="\t", eol="\r\n"),
        "ascii_no_break_space.stl": ascii_stl(TETRA[:1], sep="\u00a0"),
        "ascii_exponents.stl": b"facet\nvertex 1e-3 -2.5E+2 .5\nvertex -0.0 +7 1e38\nvertex 3. 4 5e0\n",
        "ascii_nan.stl": b"solid s facet vertex nan 0 0 vertex 0 1 0 vertex 0 0 1 endsolid",
        "ascii_pending_vertex.stl": b"facet vertex 0 0 0 vertex 1 0 0 vertex 0 1 0 vertex 5 5 5",
        "short.stl": b"solid x facet",
    }
    for name in ("car.stl", "cube.stl", "sphere.stl"):
        seeds["sample_" + name] = (ROOT / "assets" / name).read_bytes()
    return seeds


RAW_STRING = re.compile(r'R"([A-Za-z_]*)\((.*?)\)\1"', re.S)


def wgsl_seeds():
    seeds = {}
    for path in sorted(ROOT.glob("src/**/*.wgsl")):
        seeds[path.name] = path.read_bytes()
    for folder in ("src", "tests", "bench"):
        for path in sorted((ROOT / folder).rglob("*.[ch]pp")):
            text = path.read_text(encoding="utf-8", errors="replace")
            for index, match in enumerate(RAW_STRING.finditer(text)):
                body = match.group(2)
                if "fn " not in body:
                    continue
                seeds[f"{path.stem}_{index}.wgsl"] = body.encode()
    # The same text twice under two names is one seed.
    unique = {}
    for name, data in seeds.items():
        unique.setdefault(hashlib.sha1(data).hexdigest(), (name, data))
    return dict(unique.values())


def write(folder, seeds):
    if folder.exists():
        shutil.rmtree(folder)
    folder.mkdir(parents=True)
    for name, data in sorted(seeds.items()):
        (folder / name).write_bytes(data)
    print(f"{folder.relative_to(ROOT)}: {len(seeds)} files")


if __name__ == "__main__":
    write(CORPUS / "stl", stl_seeds())
    write(CORPUS / "wgsl", wgsl_seeds())
