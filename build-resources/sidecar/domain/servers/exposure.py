"""Where a preview server listens: 127.0.0.1, and for a LAN exposure also the IPv4 address of
the interface that carries the default route."""

import fcntl
import socket
import struct
from typing import Optional

_SIOCGIFADDR = 0x8915


def lan_address() -> Optional[str]:
    """The IPv4 address of the interface that carries the default route, or None."""
    try:
        with open("/proc/net/route", encoding="ascii") as f:
            names = [line.split()[0] for line in f.readlines()[1:] if line.split()[1] == "00000000"]
    except (OSError, IndexError):
        names = []
    for name in names:
        address = _interface_address(name)
        if address:
            return address
    return None


def _interface_address(name: str) -> Optional[str]:
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        try:
            packed = fcntl.ioctl(s.fileno(), _SIOCGIFADDR, struct.pack("256s", name.encode()[:15]))
        except OSError:
            return None
    return socket.inet_ntoa(packed[20:24])


def hosts(lan_ip: Optional[str]) -> list:
    """The addresses a server listens on."""
    return ["127.0.0.1"] + ([lan_ip] if lan_ip else [])
