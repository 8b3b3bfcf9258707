#!/usr/bin/env python3
"""Writes signing_vectors.json: envelopes with the canonical payload and the
signing base written out by hand here (independent of the C++ code), hashed
and signed with the openssl command line under fresh keys.

Run from anywhere: python3 make_signing_vectors.py > signing_vectors.json
"""
import base64
import json
import os
import struct
import subprocess
import tempfile


def openssl(*args, data=None):
    return subprocess.run(['openssl', *args], input=data, check=True, capture_output=True).stdout


def put_bytes(b):
    return struct.pack('>I', len(b)) + b


def signing_base(env, canonical):
    digest = openssl('dgst', '-sha256', '-binary', data=canonical)
    out = put_bytes(b'pontis-cmd-v1')
    out += put_bytes((env['alg'] or 'ed25519').encode())
    for field in ('command', 'target', 'extra', 'key_id'):
        out += put_bytes(env[field].encode())
    out += put_bytes(digest)
    out += struct.pack('>q', env['issued_at']) + struct.pack('>q', env['counter'])
    out += put_bytes(env['nonce'].encode())
    if env['realm']:
        out += put_bytes(b'realm') + put_bytes(env['realm'].encode())
    return out


def der_to_p1363(der):
    # SEQUENCE { INTEGER r, INTEGER s }, short lengths only (P-256).
    assert der[0] == 0x30
    i, out = 2, b''
    for _ in range(2):
        assert der[i] == 0x02
        n = der[i + 1]
        out += der[i + 2:i + 2 + n].lstrip(b'\0').rjust(32, b'\0')
        i += 2 + n
    return out


def main():
    tmp = tempfile.mkdtemp()
    ed = os.path.join(tmp, 'ed.pem')
    p256 = os.path.join(tmp, 'p256.pem')
    openssl('genpkey', '-algorithm', 'ed25519', '-out', ed)
    openssl('genpkey', '-algorithm', 'EC', '-pkeyopt', 'ec_paramgen_curve:P-256', '-out', p256)
    ed_pub = openssl('pkey', '-in', ed, '-pubout', '-outform', 'DER')[-32:]
    p256_pub = openssl('pkey', '-in', p256, '-pubout', '-outform', 'DER')[-65:]
    assert p256_pub[0] == 4

    def env(alg, key_id, payload, canonical, **kw):
        e = dict(version='pontis-cmd-v1', alg=alg, command='remote.connect', target='machine-1', extra='',
                 issued_at=1700000000123, nonce='n-1', counter=0, key_id=key_id, realm='')
        e.update(kw)
        return e, payload, canonical

    strings_in = (b'{"s":"tab\\there \\u00e9 <&> \\u2028\\u2029 \\ud83d\\ude00 \\ud800x \\/\\"\\\\\\b\\f\\n\\r'
                  b'\\u0001\\u001f\x7f","\xc3\xa9":1,"z":2,"a":1,"\\u0061":2}')
    strings_out = ('{"a":2,"s":"tab\\there \u00e9 <&> \\u2028\\u2029 \U0001F600 \ufffdx /\\"\\\\\\b\\f\\n\\r'
                   '\\u0001\\u001f\x7f","z":2,"\u00e9":1}').encode()
    cases = {
        'owner connect, alg left empty': env('', 'ops-ed', b'{"owner":true}', b'{"owner":true}'),
        'numbers as written, realm, negative counter': env(
            'es256', 'ops-p256',
            b' {"n":[1e3, 1.0, -0, 0.5E-7, 100000000000000000000000000001], "B":null, "a":true,'
            b' "z":{"y":false,"x":[]}} trailing',
            b'{"B":null,"a":true,"n":[1e3,1.0,-0,0.5E-7,100000000000000000000000000001],"z":{"x":[],"y":false}}',
            command='remote.exec', target='t', extra='x', counter=-2, realm='prod', nonce='n-2',
            issued_at=1700000000456),
        'string escapes, key order, duplicate keys': env('ed25519', 'ops-ed', strings_in, strings_out,
                                                         command='c', nonce='n-3'),
        'invalid UTF-8 becomes U+FFFD, empty nonce': env(
            'es256', 'ops-p256', b'{"k\xff":"a\xe2\x82b\xed\xa0\x80c\xc0\xafd"}',
            '{"k\ufffd":"a\ufffd\ufffdb\ufffd\ufffd\ufffdc\ufffd\ufffdd"}'.encode(), nonce=''),
        'blank payload is null': env('ed25519', 'ops-ed', b' \xc2\xa0\n\t', b'null', realm='r', nonce='n-5'),
        'first value only': env('es256', 'ops-p256', b' 12.50e+1x', b'12.50e+1', nonce='n-6', issued_at=-5),
    }
    out = {
        'keys': {'ops-ed': base64.b64encode(ed_pub).decode(),
                 'ops-p256': 'es256:' + base64.b64encode(p256_pub).decode()},
        'vectors': [],
    }
    for name, (e, payload, canonical) in cases.items():
        base = signing_base(e, canonical)
        if (e['alg'] or 'ed25519') == 'ed25519':
            msg = os.path.join(tmp, 'base.bin')  # pkeyutl signs Ed25519 in one shot, from a file
            with open(msg, 'wb') as f:
                f.write(base)
            sig = openssl('pkeyutl', '-sign', '-rawin', '-inkey', ed, '-in', msg)
        else:
            sig = der_to_p1363(openssl('dgst', '-sha256', '-sign', p256, data=base))
        assert len(sig) == 64
        v = dict(name=name, envelope=dict(e, payload_hex=payload.hex(), sig=base64.b64encode(sig).decode()),
                 canonical_hex=canonical.hex(), signing_base_hex=base.hex())
        out['vectors'].append(v)
    print(json.dumps(out, indent=1))


main()
