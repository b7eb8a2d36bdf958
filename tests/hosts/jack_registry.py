"""JACK's registry of servers (/dev/shm/jack-shm-registry), read as jackd 1.9 writes it.

    jack_registry.py all-dead REGISTRY   exit 0 when all eight server entries are taken and
                                         none of those servers is a running jackd
    jack_registry.py list REGISTRY       prints each entry: pid, name, alive or gone
"""
import struct
import sys

SERVERS = 8


def entries(path):
    data = open(path, "rb").read()
    # The header: magic, protocol, type, size, hdr_len, entry_len (32-bit each), then the
    # servers, each a pid and a name, padded to an equal share of hdr_len.
    header_length = struct.unpack_from("<6i", data)[4]
    stride = (header_length - 24) // SERVERS
    for i in range(SERVERS):
        offset = 24 + i * stride
        pid = struct.unpack_from("<i", data, offset)[0]
        name = data[offset + 4:offset + stride].split(b"\0")[0].decode("utf-8", "replace")
        yield pid, name


def running_jackd(pid):
    try:
        with open(f"/proc/{pid}/comm") as comm:
            return comm.read().strip().startswith("jackd")
    except OSError:
        return False


def main():
    command, path = sys.argv[1:3]
    servers = list(entries(path))
    if command == "list":
        for pid, name in servers:
            print(pid, name, "alive" if running_jackd(pid) else "gone")
        return 0
    if command == "all-dead":
        return 0 if all(pid for pid, _ in servers) and not any(running_jackd(pid) for pid, _ in servers) else 1
    raise SystemExit(f"unknown command {command}")


if __name__ == "__main__":
    sys.exit(main())
