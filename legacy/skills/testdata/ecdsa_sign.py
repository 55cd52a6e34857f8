# Makes an ECDSA P-256 key and signs standard input with it (SHA-256). Prints the
# Base64 DER SubjectPublicKeyInfo on the first line and the Base64 DER signature on
# the second.
import base64
import sys

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec

key = ec.generate_private_key(ec.SECP256R1())
message = sys.stdin.buffer.read()
signature = key.sign(message, ec.ECDSA(hashes.SHA256()))
public = key.public_key().public_bytes(serialization.Encoding.DER,
                                       serialization.PublicFormat.SubjectPublicKeyInfo)
print(base64.b64encode(public).decode())
print(base64.b64encode(signature).decode())
