// The stand-in libusb's calls that only other libraries of a test program link (libdc1394 through
// OpenCV): they answer as libusb does for a device that serves synchronous transfers only.

#include "kvusb/StandIn.h"

#include <libusb.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace libusb_standin_other_calls_test {

struct OpenedDevice
{
    libusb_context* context = nullptr;
    libusb_device_handle* handle = nullptr;
    kvusb::DeviceId id = 0;

    OpenedDevice()
    {
        kvusb::unplugAll();
        kvusb::DeviceModel model;
        model.vendor = 0x277A;
        model.product = 2;
        model.interfaces.push_back({0, 0, "io.kelvora.control", {{0x81, 512}, {0x01, 512}}});
        id = kvusb::plug(model, nullptr);
        EXPECT_EQ(libusb_init(&context), LIBUSB_SUCCESS);
        libusb_device** list = nullptr;
        const ssize_t n = libusb_get_device_list(context, &list);
        EXPECT_EQ(n, 1);
        if (n == 1) {
            EXPECT_EQ(libusb_open(list[0], &handle), LIBUSB_SUCCESS);
        }
        libusb_free_device_list(list, 1);
    }
    ~OpenedDevice()
    {
        libusb_close(handle);
        libusb_exit(context);
        kvusb::unplugAll();
    }
};

TEST(StandInLibusbOtherCalls, TransfersAreAllocatedAndFreedButNeverSubmitted)
{
    ASSERT_TRUE(kvusb::isStandIn());
    for (int packets : {0, 8}) {
        libusb_transfer* t = libusb_alloc_transfer(packets);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->num_iso_packets, packets);
        EXPECT_EQ(t->buffer, nullptr);
        EXPECT_EQ(t->flags, 0);
        // Every packet descriptor belongs to the allocation (the sanitizers check the writes).
        for (int i = 0; i < packets; ++i)
            t->iso_packet_desc[i].length = 64;
        EXPECT_EQ(libusb_submit_transfer(t), LIBUSB_ERROR_NOT_SUPPORTED);
        // A buffer the transfer owns goes with it.
        t->buffer = static_cast<unsigned char*>(std::malloc(256));
        t->flags = LIBUSB_TRANSFER_FREE_BUFFER;
        libusb_free_transfer(t);
    }
    EXPECT_EQ(libusb_alloc_transfer(-1), nullptr);
    libusb_free_transfer(nullptr);
}

TEST(StandInLibusbOtherCalls, ConfigurationResetAndSpeedFollowTheDevice)
{
    OpenedDevice d;
    ASSERT_NE(d.handle, nullptr);
    EXPECT_EQ(libusb_get_device_speed(libusb_get_device(d.handle)), LIBUSB_SPEED_SUPER);
    EXPECT_EQ(libusb_set_configuration(d.handle, 1), LIBUSB_SUCCESS);
    EXPECT_EQ(libusb_set_configuration(d.handle, 2), LIBUSB_ERROR_NOT_FOUND);
    EXPECT_EQ(libusb_reset_device(d.handle), LIBUSB_SUCCESS);

    kvusb::unplug(d.id);
    EXPECT_EQ(libusb_set_configuration(d.handle, 1), LIBUSB_ERROR_NO_DEVICE);
    EXPECT_EQ(libusb_reset_device(d.handle), LIBUSB_ERROR_NO_DEVICE);
}

} // namespace libusb_standin_other_calls_test
