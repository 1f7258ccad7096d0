// The modem's boot-ROM download protocol as host and modem both know it: the start sequence the host sends on
// the boot download port, one byte per packet, before the boot ROM takes a download.
#pragma once

constexpr unsigned char MODEM_BROM_START_SEQUENCE[5] = {0xA0, 0x0A, 0x50, 0x05, 0xB5};
