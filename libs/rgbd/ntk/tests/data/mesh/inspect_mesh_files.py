#!/usr/bin/env python3
"""Reads mesh files the way other mesh tools do and prints what they hold, as JSON.

An independent reader for the mesh file tests: PLY (ASCII and binary, any byte order), OBJ with
its MTL, ASCII STL and VRML 2.0 indexed face sets, parsed from their published layouts with the
standard library only. Usage: inspect_mesh_files.py FILE...
"""

import json
import os
import re
import struct
import sys

PLY_TYPES = {
    "char": "b", "int8": "b", "uchar": "B", "uint8": "B",
    "short": "h", "int16": "h", "ushort": "H", "uint16": "H",
    "int": "i", "int32": "i", "uint": "I", "uint32": "I",
    "float": "f", "float32": "f", "double": "d", "float64": "d",
}


def read_ply(path):
    with open(path, "rb") as f:
        data = f.read()
    end = data.index(b"end_header\n") + len(b"end_header\n")
    lines = data[:end].decode("ascii").splitlines()
    assert lines[0] == "ply"
    fmt = None
    comments = []
    elements = []
    for line in lines[1:]:
        words = line.split()
        if words[0] == "format":
            fmt = words[1]
        elif words[0] == "comment":
            comments.append(line[len("comment "):])
        elif words[0] == "element":
            elements.append((words[1], int(words[2]), []))
        elif words[0] == "property":
            if words[1] == "list":
                elements[-1][2].append((words[4], True, words[2], words[3]))
            else:
                elements[-1][2].append((words[2], False, None, words[1]))
    body = data[end:]
    values = {}
    if fmt == "ascii":
        tokens = body.split()
        pos = 0

        def scalar(kind):
            nonlocal pos
            token = tokens[pos]
            pos += 1
            return float(token) if PLY_TYPES[kind] in "fd" else int(token)
    else:
        order = "<" if fmt == "binary_little_endian" else ">"
        pos = 0

        def scalar(kind):
            nonlocal pos
            code = order + PLY_TYPES[kind]
            (value,) = struct.unpack_from(code, body, pos)
            pos += struct.calcsize(code)
            return value
    for name, count, props in elements:
        rows = []
        for _ in range(count):
            row = {}
            for pname, is_list, count_type, kind in props:
                if is_list:
                    n = scalar(count_type)
                    row[pname] = [scalar(kind) for _ in range(n)]
                else:
                    row[pname] = scalar(kind)
            rows.append(row)
        values[name] = rows
    if fmt != "ascii":
        assert pos == len(body), "trailing bytes after the last element"
    vertices = values.get("vertex", [])
    faces = values.get("face", [])
    result = {
        "format": fmt,
        "comments": comments,
        "vertices": len(vertices),
        "faces": len(faces),
        "positions": [[v["x"], v["y"], v["z"]] for v in vertices],
        "indices": [f["vertex_indices"] for f in faces],
    }
    if vertices and "red" in vertices[0]:
        result["colors"] = [[v["red"], v["green"], v["blue"]] for v in vertices]
    if vertices and "nx" in vertices[0]:
        result["normals"] = [[v["nx"], v["ny"], v["nz"]] for v in vertices]
    if vertices and "s" in vertices[0]:
        result["st"] = [[v["s"], v["t"]] for v in vertices]
    if faces and "texcoord" in faces[0]:
        result["texcoords"] = [f["texcoord"] for f in faces]
    return result


def read_obj(path):
    positions, colors, vts, faces = [], [], [], []
    material_file = None
    with open(path) as f:
        for line in f:
            words = line.split()
            if not words:
                continue
            if words[0] == "v":
                positions.append([float(w) for w in words[1:4]])
                if len(words) == 7:
                    colors.append([round(float(w) * 255) for w in words[4:7]])
            elif words[0] == "vt":
                vts.append([float(w) for w in words[1:3]])
            elif words[0] == "f":
                faces.append([w.split("/") for w in words[1:]])
            elif words[0] == "mtllib":
                material_file = words[1]
    result = {
        "vertices": len(positions),
        "faces": len(faces),
        "positions": positions,
        "indices": [[int(c[0]) - 1 for c in face] for face in faces],
    }
    if colors:
        result["colors"] = colors
    if vts:
        # Texture coordinates of each face corner, resolved through the vt list.
        result["texcoords"] = [[vts[int(c[1]) - 1] for c in face] for face in faces]
    if material_file:
        mtl_path = os.path.join(os.path.dirname(path), material_file)
        with open(mtl_path) as f:
            texture = [l.split(None, 1)[1].strip() for l in f if l.startswith("map_Kd")]
        result["texture"] = texture[0] if texture else None
        result["texture_exists"] = bool(texture) and os.path.exists(
            os.path.join(os.path.dirname(path), texture[0]))
    return result


def read_stl(path):
    facets = []
    with open(path) as f:
        words = f.read().split()
    assert words[0] == "solid"
    i = 2
    while words[i] == "facet":
        normal = [float(w) for w in words[i + 2:i + 5]]
        assert words[i + 5:i + 7] == ["outer", "loop"]
        corners = []
        j = i + 7
        for _ in range(3):
            assert words[j] == "vertex"
            corners.append([float(w) for w in words[j + 1:j + 4]])
            j += 4
        assert words[j:j + 2] == ["endloop", "endfacet"]
        facets.append({"normal": normal, "corners": corners})
        i = j + 2
    assert words[i] == "endsolid"
    return {"faces": len(facets), "facets": facets}


def read_vrml(path):
    with open(path) as f:
        text = f.read()
    assert text.startswith("#VRML V2.0 utf8")

    def block(keyword):
        match = re.search(keyword + r"\s*\[([^\]]*)\]", text)
        return match.group(1) if match else ""

    points = [float(w) for w in block(r"point").replace(",", " ").split()]
    indices = [int(w) for w in block(r"coordIndex").replace(",", " ").split()]
    colors = [float(w) for w in block(r"color Color\s*\{\s*color").replace(",", " ").split()]
    faces, current = [], []
    for index in indices:
        if index == -1:
            faces.append(current)
            current = []
        else:
            current.append(index)
    return {
        "vertices": len(points) // 3,
        "faces": len(faces),
        "positions": [points[k:k + 3] for k in range(0, len(points), 3)],
        "indices": faces,
        "colors": [[round(c * 255) for c in colors[k:k + 3]] for k in range(0, len(colors), 3)],
    }


def main():
    readers = {".ply": read_ply, ".obj": read_obj, ".stl": read_stl, ".wrl": read_vrml}
    out = {}
    for path in sys.argv[1:]:
        out[os.path.basename(path)] = readers[os.path.splitext(path)[1]](path)
    json.dump(out, sys.stdout)


if __name__ == "__main__":
    main()
