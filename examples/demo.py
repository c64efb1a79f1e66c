"""Frames the host would send to an actuator at address 0x10, and the adapter ports found."""
from twx_api import _protocol as p

for priority in (True, False):
    word = p.build_usb_address_flags(0x10, priority=priority)
    frame = [p.TWX_USB_MSG_START_BYTE, word & 0xFF, word >> 8, 1, 0x01, p.TWX_USB_CRC_MAGIC_NUMBER]
    print("priority" if priority else "normal  ", " ".join(f"{b:02X}" for b in frame))
