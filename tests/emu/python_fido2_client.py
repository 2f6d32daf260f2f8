#!/usr/bin/env python3
"""python-fido2 as a second, independent client of the emulated security key.

Usage: python_fido2_client.py KELVARET_EMU [bridge options...]
Starts `KELVARET_EMU ctap-bridge ...`, then runs getInfo, a PIN token,
makeCredential with hmac-secret and getAssertion with hmac-secret through
fido2.ctap2. Prints "ok" and exits 0 when every check holds.
"""
import hashlib
import os
import subprocess
import sys

from fido2.attestation import PackedAttestation
from fido2.ctap2 import Ctap2
from fido2.ctap2.extensions import HmacSecretExtension
from fido2.ctap2.pin import ClientPin
from fido2.hid import CtapHidDevice
from fido2.hid.base import CtapHidConnection, HidDescriptor

RP_ID = "kelvaret.local"
PIN = "1234"


class BridgeConnection(CtapHidConnection):
    """64-byte reports as hex lines to and from `kelvaret-emu ctap-bridge`."""

    def __init__(self, command):
        self.proc = subprocess.Popen(
            command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, universal_newlines=True
        )

    def _ask(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        return self.proc.stdout.readline().strip()

    def write_packet(self, data):
        if self._ask("W " + bytes(data).ljust(64, b"\0").hex()) != "OK":
            raise OSError("key unplugged")

    def read_packet(self):
        answer = self._ask("R 5000")
        if answer in ("T", "U", ""):
            raise OSError("no report from the key: " + answer)
        return bytes.fromhex(answer)

    def close(self):
        try:
            self.proc.stdin.write("Q\n")
            self.proc.stdin.close()
        except OSError:
            pass
        self.proc.wait(timeout=10)


def check(condition, what):
    if not condition:
        raise AssertionError(what)


def main():
    command = [sys.argv[1], "ctap-bridge", "--pin", PIN, "--touch-delay-ms", "0"] + sys.argv[2:]
    connection = BridgeConnection(command)
    try:
        device = CtapHidDevice(HidDescriptor("bridge", 0x1209, 0xBEEF, 64, 64), connection)
        ctap = Ctap2(device)  # strict CBOR: a non-canonical answer raises here and below
        info = ctap.get_info()
        check("hmac-secret" in info.extensions, "hmac-secret listed")
        check(info.options.get("clientPin") is True, "clientPin set")

        client_pin = ClientPin(ctap)
        check(client_pin.get_pin_retries()[0] == 8, "eight PIN retries")
        token = client_pin.get_pin_token(PIN, ClientPin.PERMISSION.MAKE_CREDENTIAL | ClientPin.PERMISSION.GET_ASSERTION, RP_ID)
        protocol = client_pin.protocol

        cdh = hashlib.sha256(b"challenge").digest()
        attestation = ctap.make_credential(
            cdh,
            {"id": RP_ID, "name": "Kelvaret"},
            {"id": b"user-1", "name": "kelvaret"},
            [{"type": "public-key", "alg": -7}],
            extensions={"hmac-secret": True},
            options={"rk": False},
            pin_uv_param=protocol.authenticate(token, cdh),
            pin_uv_protocol=protocol.VERSION,
        )
        auth_data = attestation.auth_data
        check(auth_data.rp_id_hash == hashlib.sha256(RP_ID.encode()).digest(), "rpIdHash")
        check(auth_data.extensions.get("hmac-secret") is True, "hmac-secret made")
        check(attestation.fmt == "packed", "packed attestation")
        # self attestation: signed with the new credential's own key
        PackedAttestation().verify(attestation.att_statement, auth_data, cdh)
        credential = auth_data.credential_data

        def hmac_output(salt, with_pin):
            extension = HmacSecretExtension(ctap, protocol)
            ext_input = extension.process_get_input({"hmacGetSecret": {"salt1": salt}})
            params = {}
            if with_pin:
                fresh = client_pin.get_pin_token(PIN, ClientPin.PERMISSION.GET_ASSERTION, RP_ID)
                params = {"pin_uv_param": protocol.authenticate(fresh, cdh), "pin_uv_protocol": protocol.VERSION}
            assertion = ctap.get_assertion(
                RP_ID,
                cdh,
                [{"type": "public-key", "id": credential.credential_id}],
                extensions={"hmac-secret": ext_input},
                **params
            )
            assertion.verify(cdh, credential.public_key)
            return extension.process_get_output(assertion.auth_data)["hmacGetSecret"]["output1"]

        salt = os.urandom(32)
        first = hmac_output(salt, True)
        check(len(first) == 32, "32-byte output")
        check(hmac_output(salt, True) == first, "same salt, same output")
        check(hmac_output(salt, False) != first, "without UV another output")
        check(hmac_output(os.urandom(32), True) != first, "other salt, other output")
    finally:
        connection.close()
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
