#pragma once

// The process-wide store of device IMU extrinsics: one calibration record per device family,
// published by whoever learns a device's camera-to-IMU transform (the calibration lookup, the
// application, recording playback) and read from any thread by trackers and frame processing.
// Also the serialised form of a record and the built-in per-device IMU values.

#include "base/geometry/Pose3.h"
#include "base/serialization/Serializable.h"
#include "base/threads/DeviceCalibrationSlot.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

// Device families of the registry's slots.
enum DeviceCalibrationSlotIndex : std::int32_t {
    kSlotIos = 0,
    kSlotMakerFamilyA = 1,
    kSlotMakerFamilyB = 2, // the family whose calibration files the calibration lookup reads
    kSlotMakerFamilyC = 3,
    kSlotNod = 4,
    kSlotVive = 5, // HTC Vive and OpenVR headsets
    kSlotAndroid = 6,
};

// The record kind that this library's writers publish (IMU extrinsics).
constexpr std::int32_t kImuExtrinsicsRecordKind = 4;

// Seven slots, each under its own spin flag, so readers take no lock and never see a torn record;
// writers are serialised by one mutex. A word holding the slot of the latest publication and the
// number of times the publishing slot changed decides whether there is one "latest" record: once
// two different slots have been published there is none for the rest of the process.
class DeviceCalibrationRegistry
{
public:
    static constexpr std::int32_t kSlotCount = 7;

    // The one registry of the process, created on first use.
    static DeviceCalibrationRegistry& instance();

    // Stores record in the slot it names; a record naming no slot 0 to 6 is ignored.
    void publish(const DeviceCalibrationRecord& record);
    // The record of slot; false (out untouched) when the slot is empty or out of range. out may
    // be null to test only.
    bool extrinsicsForSlot(std::int32_t slot, DeviceCalibrationRecord* out) const;
    // The record of the only slot published so far; false when none or several slots were.
    bool latestExtrinsics(DeviceCalibrationRecord* out) const;
    // The refined flag of the latest record; false without one.
    bool hasLatestExtrinsics() const;
    // Composes the latest record's pose with the inverse of rectifiedFromRaw (pose · D⁻¹) once:
    // true when there is a latest record (already refined or refined now). A transform holding
    // NaN refines nothing and answers false.
    bool refineLatest(const Pose3d& rectifiedFromRaw);

    void setUpdatedImuExtrinsics(const DeviceCalibrationRecord& record);
    // True when the updated record is usable: kind 1, 2 or 4, no NaN in its pose, a slot.
    bool updatedImuExtrinsics(DeviceCalibrationRecord* out) const;

    // Empties every slot and the updated record and forgets which slots were published: the
    // registry as the process started. For test programs, whose cases share one process.
    void clear();

    DeviceCalibrationRegistry(const DeviceCalibrationRegistry&) = delete;
    DeviceCalibrationRegistry& operator=(const DeviceCalibrationRegistry&) = delete;

private:
    DeviceCalibrationRegistry();
    void storeLocked(const DeviceCalibrationRecord& record);

    // The latest-slot word: slot in the high 32 bits, slot changes in the low 32 bits.
    static std::uint64_t packLatest(std::int32_t slot, std::uint32_t changes);

    mutable std::mutex m_writerMutex;
    std::array<DeviceCalibrationSlot, kSlotCount> m_slots;
    std::atomic<std::uint64_t> m_latest;
    DeviceCalibrationRecord m_updated; // under m_writerMutex
};

// The serialised record: tag 0 slot (int32), tag 1 the pose as seven nested records of length 4
// (tx, ty, tz, qx, qy, qz, qw; seven zeros for an unset pose), tag 2 kind (int32), tag 3 refined
// (one byte). Reading stops at the first record that is missing, carries another tag or does not
// fit; fields not read keep their values, the pose becomes unset when tag 1 was not read or its
// values are all zero or not finite, refined becomes false when tag 3 was not read.
class DeviceCalibrationRecordSerializer : public bv::Serializable
{
public:
    static constexpr std::uint64_t kSerializedSize = 128;

    DeviceCalibrationRecordSerializer() = default;
    explicit DeviceCalibrationRecordSerializer(const DeviceCalibrationRecord& record)
        : m_record(record)
    {
    }

    std::uint64_t serialize(bv::SerializationBuffer& buffer) const override;
    std::uint64_t deserialize(const ByteBuffer& source, std::uint64_t offset) override;
    std::uint64_t serializedSize() const override { return kSerializedSize; }

    const DeviceCalibrationRecord& record() const { return m_record; }

private:
    DeviceCalibrationRecord m_record;
};

// IMU-to-camera presets of individual devices, keyed by device code name or serial number
// (exact, case-sensitive): rx, ry, rz in degrees, then tx, ty, tz in metres. Ships empty.
class ImuPresetTable
{
public:
    struct Row {
        float values[6];
    };

    static const ImuPresetTable& instance();

    // The preset's pose: R = Rz(rz)·Ry(ry)·Rx(rx), translation (tx, ty, tz); false when absent.
    bool poseFor(const std::string& key, Pose3f& pose) const;
    // The pose of one row.
    static Pose3f poseOfRow(const Row& row);
    std::size_t size() const { return m_rows.size(); }

private:
    ImuPresetTable() = default;
    std::unordered_map<std::string, Row> m_rows;
};

// IMU time delay of a mobile recording device model, in seconds (0 for unknown models).
double imuDelayForDevice(std::int32_t model);
// Default IMU-to-camera pose of a mobile recording device model. The rotation is always the one
// with rows (0, −1, 0), (−1, 0, 0), (0, 0, −1); the translation is known for a few models (true),
// zero for the others (false).
bool defaultImuExtrinsicsForDevice(std::int32_t model, Pose3d& out);
