#include "driver/device/DeviceDescriptor.h"

#include <libusb.h>

#include <cstdio>

KCUsbDeviceDescription processDeviceDescriptor(const libusb_device_descriptor& device,
                                               const libusb_config_descriptor* config)
{
    KCUsbDeviceDescription out;
    const bool sensor =
        (device.idVendor == kSensorVendor &&
         (device.idProduct == kSensorProductUnbooted || device.idProduct == kSensorProductBooted)) ||
        (device.idVendor == kLegacySensorVendor && device.idProduct == kLegacySensorProduct);
    if (!sensor)
        return out;
    out.isSensor = 1;
    out.booted = (device.bcdDevice & kUnbootedReleaseBit) == 0;
    std::printf("\n[processDeviceDescriptor] Found %s device: VID=0x%X, PID=0x%X, Rel=0x%X\n\n",
                out.booted ? "booted" : "unbooted", device.idVendor, device.idProduct,
                device.bcdDevice);
    if (!config)
        return out;
    // Interface number to slot of a booted sensor (slots 0 to 4 hold interfaces 0, 3, 4, 2, 1).
    static constexpr int kSlotOfInterface[5] = {0, 4, 3, 1, 2};
    for (int i = 0; i < config->bNumInterfaces; ++i)
    {
        const libusb_interface& interface = config->interface[i];
        for (int a = 0; a < interface.num_altsetting; ++a)
        {
            const libusb_interface_descriptor& alt = interface.altsetting[a];
            const int number = alt.bInterfaceNumber;
            int slot = -1;
            if (out.booted && number >= 0 && number < 5)
                slot = kSlotOfInterface[number];
            else if (!out.booted && number == 0)
                slot = 0;
            if (slot < 0)
                continue;
            KCUsbInterfaceSlot& s = out.slots[slot];
            s.interfaceNumber = number;
            s.alternateSetting = alt.bAlternateSetting;
            for (int e = 0; e < alt.bNumEndpoints; ++e)
            {
                const libusb_endpoint_descriptor& endpoint = alt.endpoint[e];
                if (endpoint.bEndpointAddress & LIBUSB_ENDPOINT_IN)
                {
                    s.inEndpoint = endpoint.bEndpointAddress;
                    s.inMaxPacketSize = endpoint.wMaxPacketSize;
                }
                else
                {
                    s.outEndpoint = endpoint.bEndpointAddress;
                    s.outMaxPacketSize = endpoint.wMaxPacketSize;
                }
            }
            s.present = s.inEndpoint >= 0 && s.outEndpoint >= 0;
        }
    }
    return out;
}
