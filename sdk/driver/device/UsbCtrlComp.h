#pragma once

// The USB interface binder of the chip framework's connections: interface 1 is the control
// tunnel through the control client, the others are bulk interfaces through the transport
// switch. Install it with SVC_MNGRG_setInterfaceBinder(USB_CTRL_COMP_binder()).

#include "driver/chip/ConnLayer.h"

#include <cstdint>

// Interface index of the control tunnel.
inline constexpr std::uint32_t kUsbTunnelInterface = 1;
// A first chain buffer larger than this goes out as a 64-byte write and the rest.
inline constexpr std::uint32_t kUsbSplitFirstBufferAbove = 131072;
inline constexpr std::uint32_t kUsbSplitHeadBytes = 64;

CONN_LYRG_interfaceBinderT USB_CTRL_COMP_binder();
