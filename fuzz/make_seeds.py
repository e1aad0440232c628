#!/usr/bin/env python3
"""Writes the seed corpora under fuzz/corpus/<target>/ from the cases of the unit-test tables.

Run again after changing a table here; the files are committed. The PEM seeds are made by
scripts/fuzz.sh at run time (a fresh throw-away key), so no key is kept in the repository.
"""
import base64
import hashlib
import hmac
import json
import os
import shutil

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")


def write(target, seeds):
    d = os.path.join(ROOT, target)
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(d)
    for s in seeds:
        b = s.encode() if isinstance(s, str) else s
        name = hashlib.sha1(b).hexdigest()[:16]
        with open(os.path.join(d, name), "wb") as f:
            f.write(b)


# ---- HTTP: byte 0 picks the caps (bits 0-1 body cap 0/16/8192/1 MiB, bit 2 the 256-byte head
# limit), byte 1 the read size minus one.
heads = [
    b"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n",
    b"GET /v1/exchange/order/42?x=1 HTTP/1.1\r\nHost: x\r\nX-Request-Id: r-1\r\n\r\n",
    b"GET http://example.com/v1/wallet?a=b HTTP/1.1\r\nHost: x\r\n\r\n",
    b"GET / HTTP/1.0\r\n\r\n",
    b"POST /v1/tasks/claim HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\nContent-Type: application/json\r\n\r\n{\"task_id\":1}",
    b"POST /v1/signin HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n{}",
    b"POST /v1/ad/verify HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
    b"4\r\n{\"a\"\r\n3;ext=1\r\n:1}\r\n0\r\nX-Trailer: t\r\n\r\n",
    b"POST /v1/withdraw HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
    b"GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
    b"POST /x HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
    b"GET /x HTTP/1.1\r\nHost: x\r\n folded\r\n\r\n",
    b"HEAD /healthz HTTP/1.1\r\nConnection: keep-alive\r\n\r\n",
    b"HTTP/1.1 200 OK\r\n\r\n",
    b"POST /v1/auth/token/refresh HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n",
]
http = []
for i, h in enumerate(heads):
    http.append(bytes([3, 255]) + h)
    http.append(bytes([i % 8, [0, 1, 6, 63][i % 4]]) + h)
write("http_request", http)

# ---- RESP: byte 0 picks the split (low 6 bits: piece size minus one; bit 6: Prepare/Commit).
resp = [
    "+OK\r\n", "+OK\n", "+OK\r\r\n", "-ERR wrong type\r\n", ":42\r\n", ":-2\r\n",
    ":-9223372036854775808\r\n", "$3\r\nabc\r\n", "$0\r\n\r\n", "$4\r\na\r\nb\r\n", "$3\r\nabcXY",
    "$-1\r\n", "$-7\r\n", "*-1\r\n", "*0\r\n", "*3\r\n$1\r\na\r\n:1\r\n$-1\r\n", "*2\r\n*1\r\n+x\r\n*0\r\n",
    "\r\n", "*2\r\n:1\r\n\n", ":abc\r\n", ":9223372036854775808\r\n", "$1x\r\n", "$67108865\r\n", "*\r\n",
    "*1048577\r\n", "*2\r\n:1\r\n*1048577\r\n", "!oops\r\n", "\x01\r\n", "_\r\n",
    "+a\r\n:2\r\n$1\r\nb\r\n", "*1\r\n" * 8 + ":7\r\n", "*1\r\n" * 9 + ":7\r\n",
    "*4\r\n$3\r\nSET\r\n$1\r\nk\r\n$0\r\n\r\n$4\r\na\r\nb\r\n",
]
write("resp_reply", [bytes([b]) + s.encode("latin-1") for s in resp for b in (0, 2 | 64)])

# ---- JWT.
SECRET = b"fuzz-secret-0123456789abcdef"


def b64u(b):
    return base64.urlsafe_b64encode(b).rstrip(b"=").decode()


def token(header, payload, secret=SECRET):
    inp = b64u(header.encode()) + "." + b64u(payload.encode())
    return inp + "." + b64u(hmac.new(secret, inp.encode(), hashlib.sha256).digest())


HDR = '{"alg":"HS256","typ":"JWT"}'
GOOD = ('{"account_id":42,"identity_id":7,"risk_level":1,"jti":"0123456789abcdef0123456789abcdef",'
        '"typ":"access","iat":1000,"exp":4102444800}')
payloads = [GOOD, '{"typ":"refresh","exp":4102444800}', '{"typ":"access","exp":1.5}', '{"typ":"access"}',
            '{"typ":"access","exp":1}']
jwt = [token(HDR, p) for p in payloads]
jwt += [token('{"alg":"none","typ":"JWT"}', GOOD), token('{"alg":"HS256","typ":"JWS"}', GOOD),
        token(HDR, GOOD, b"other"), "", "a.b", "a.b.c.d", b64u(b"nope") + "." + b64u(GOOD.encode()) + ".x"]
jwt += ["!" + b64u(HDR.encode()) + "." + b64u(p.encode()) for p in payloads]
jwt += ["#" + HDR + "\0" + p for p in payloads]
write("jwt_verify", jwt)

# ---- JSON.
write("json_decode", [
    '"plain"', r'"a\u003cb\u003e\u0026c"', r'"q\"b\\"', r'"\n\r\t\b\f"', r'"\u0001\u001f"', r'"\u2028|\u2029"',
    '{"b":1,"a":{"z":null,"c":[true]},"b":2}',
    '{"NAME":"a","Id":5,"small":-3,"x":1e3,"flag":true,"other":[1,{}]}', '{"name":null,"id":1,"id":2}',
    '{"id":"5"}', '{"id":1.5}', '{"id":1e3}', '{"id":9223372036854775808}', '{"flag":"true"}',
    '{"small":2147483648}', '{"x":1e400}', "[1,2]", "", "{", '{"a":}', "[1,]", "01", "1.", "-", r'"\x"', "tru",
    '{"a" 1}', '"a\nb"', '{"a":1} trailing', r'["\u4e2d\ud83d\ude00", "\ud800x", "a\/b"]',
    '{"code":"c","token":"t","task_id":3,"n":-2147483648,"ecpm":0.52,"ok":false,"extra":{"k":[null]}}',
    "[" * 64 + "]" * 64, '{"k":' * 65 + "1" + "}" * 65,
])

# ---- eCPM plaintext.
REQ = "0123456789abcdef0123456789ABCDEF"
write("ecpm_plain", [
    "src_0.52", "  src_0.52 \n", "a_b_1.5_" + REQ, "src_1.5_123", "s_1.5_" + "1" * 33, "x_-3", "x_inf",
    "x_0x1p-1_" + REQ, "src_1.5_" + REQ[:5] + "g" + REQ[6:], "src_" + REQ, "_1.5", "src_", "1.5", "src_abc",
    "", " \n ", "src_1.5 x", "_" + REQ, "\u3000src_1e3\u3000", "x_1_000", "x_NaN", "x_+.5e-3",
])

# ---- base64 (the PEM seeds come from scripts/fuzz.sh).
write("pem_base64", [
    "", "QQ==", "QUI=", "QUJD", "QU\r\nJD", "QUJD\n", "QQ=\r\n=", "QR==", "+/+/", "QQ", "QQ=", "Q===", "====",
    "QQ==QQ==", "QUI=QQ==", "QU JD", "QUJD-", "-_-_", "QUJDQ", "QUI==", "QUJD\t",
    "-----BEGIN PRIVATE KEY-----\n" + base64.b64encode(b"not a key at all").decode() + "\n-----END PRIVATE KEY-----\n",
])

# ---- Router.
write("router", [
    "/v1/exchange/order", "/v1/exchange/order/42", "/v1/exchange/order/", "/v1/exchange/order/4/2", "/healthz",
    "/healthz/", "/HEALTHZ", "/", "", "/v1/x/detail", "/v1//detail", "/v1/a/b/detail", "/admin/api/tasks/update",
])
