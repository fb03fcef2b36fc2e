# Reads hex-encoded documents, one per line; for each prints "ERR" when Python's json refuses it,
# else "OK " and the hex of the value written in the runtime's layout (two-space indentation,
# keys sorted by UTF-8 bytes, shortest repr digits), so that both reading and writing are checked.
import json, math, sys

def num(x):
    if not math.isfinite(x):
        return "null"
    if x == 0:
        return "-0.0" if math.copysign(1.0, x) < 0 else "0.0"
    r = repr(x)
    if "e" in r:
        m, e = r.split("e")
        return m + "e" + str(int(e))
    return r

def text(s):
    out = ['"']
    for ch in s:
        c = ord(ch)
        if ch == '"': out.append('\\"')
        elif ch == '\\': out.append('\\\\')
        elif ch == '\t': out.append('\\t')
        elif ch == '\n': out.append('\\n')
        elif c < 0x20: out.append('\\u%04x' % c)
        else: out.append(ch)
    out.append('"')
    return "".join(out)

def emit(v, d):
    if v is None: return "null"
    if v is True: return "true"
    if v is False: return "false"
    if isinstance(v, int): return str(v)
    if isinstance(v, float): return num(v)
    if isinstance(v, str): return text(v)
    pad, inner = "  " * d, "  " * (d + 1)
    if isinstance(v, list):
        if not v: return "[]"
        return "[\n" + ",\n".join(inner + emit(e, d + 1) for e in v) + "\n" + pad + "]"
    if not v: return "{}"
    keys = sorted(v, key=lambda k: k.encode("utf-8"))
    return "{\n" + ",\n".join(inner + text(k) + ": " + emit(v[k], d + 1) for k in keys) + "\n" + pad + "}"

for line in sys.stdin:
    raw = bytes.fromhex(line.strip())
    try:
        value = json.loads(raw.decode("utf-8"))
        print("OK " + emit(value, 0).encode("utf-8").hex())
    except (ValueError, UnicodeError):
        print("ERR")
