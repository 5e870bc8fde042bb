/*
 * Turns the contents of BVR packets into bytes and back: the packet header, the metadata blocks,
 * and the IMU, pose, JSON and infrared records. Most are a run of tagged records, an 8-byte header
 * that starts with the tag and then the payload, while the colour capture metadata is a flat run
 * of bytes without tags. The record serializers return the number of bytes written and the
 * matching deserializers the number read, with 0 for failure. Writer and reader must agree on
 * tags, lengths and, where the reader takes the tags in sequence, on their order.
 */
#include "recording/BVRFormat.h"

#include "base/serialization/SerializerHelper.h"
#include "base/serialization/TaggedRecordReader.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace {

constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();

// The struct is copied to and from the file as one block, so a field added or resized would change
// the format of stored recordings.
static_assert(sizeof(KV::Intrinsics) == 44, "intrinsics are stored as 44 raw bytes");

void fillNaN(float* values, int count)
{
    for (int i = 0; i < count; ++i)
        values[i] = kNaNf;
}

// Writes the bytes a value record holds.
template <typename T>
bool writeValue(bv::SerializationBuffer& buffer, uint32_t tag, const T& value)
{
    // The bytes go out as they lie in memory, so T must be a plain value without pointers or
    // padding.
    return bv::writeRecordBlock(buffer, tag, &value, sizeof(T));
}

// A record of exactly the expected tag and at least `length` bytes at the reader's position.
bool readExact(TaggedRecordReader& in, uint32_t tag, void* out, uint64_t length)
{
    const uint8_t* payload = nullptr;
    uint64_t have = 0;
    if (!in.peekPayload(tag, payload, have))
        return false;
    // A shorter payload marks the reader as failed, but a longer one is accepted: of a 32-byte
    // record read for 28 bytes, the first 28 are copied and skipRecord passes over the rest.
    if (have < length) {
        in.fail();
        return false;
    }
    std::memcpy(out, payload, length);
    in.skipRecord();
    return true;
}

// The tag of the record at the reader's position, or false when no whole header remains.
bool peekTag(const uint8_t* data, uint64_t size, uint64_t position, uint32_t& tag)
{
    // The position must not be past the size, as the unsigned difference would wrap. At size 100 a
    // tag is read at position 92 but not at 93, so the loops built on this end quietly at up to 7
    // stray bytes.
    if (size - position < 8)
        return false;
    std::memcpy(&tag, data + position, 4);
    return true;
}

// Serialised extrinsics inside the calibration entry: seven float records, tags 0 to 6.
struct TransformRecord : bv::Serializable {
    float values[7];
    // Seven records of an 8-byte header and a 4-byte float: 7 * 12 = 84.
    uint64_t serializedSize() const override { return 84; }
    uint64_t serialize(bv::SerializationBuffer& buffer) const override
    {
        const uint64_t start = buffer.position();
        for (uint32_t i = 0; i < 7; ++i)
            if (!writeValue(buffer, i, values[i]))
                return 0;
        return buffer.position() - start;
    }
    uint64_t deserialize(const ByteBuffer& source, uint64_t offset) override
    {
        TaggedRecordReader in(source, offset);
        // The tags must come in the order 0 to 6, and one that is missing fails the whole
        // transform.
        for (uint32_t i = 0; i < 7; ++i)
            if (!in.readValue(i, values[i]))
                return 0;
        return in.position() - offset;
    }
};

} // namespace

// Fills all 16 bytes: the magic at 0, the id at 8 and the size at 12, both as 4 bytes in the
// machine's own byte order.
void encodePacketHeader(int32_t id, int32_t size, uint8_t out[16])
{
    std::memcpy(out, kBVRMagic, 8);
    std::memcpy(out + 8, &id, 4);
    std::memcpy(out + 12, &size, 4);
}

int32_t colorPacketIdForKind(int colorKind)
{
    // Kinds outside the three listed, unknown ones included, are stored as IOSColorFrame.
    switch (colorKind) {
    case 1:
    case 2:
    case 7:
        return BVRPacketId::SensorVisibleFrame;
    default:
        return BVRPacketId::IOSColorFrame;
    }
}

// NaN marks a transform that has not been set; serialize looks for it.
ImuCalibrationEntry::ImuCalibrationEntry() { fillNaN(transform, 7); }

uint64_t ImuCalibrationEntry::serialize(bv::SerializationBuffer& buffer) const
{
    const uint64_t start = buffer.position();
    TransformRecord record;
    bool finite = true;
    for (int i = 0; i < 7; ++i) {
        finite = finite && !std::isnan(transform[i]);
        record.values[i] = transform[i];
    }
    // One NaN among the seven zeroes them all, so an unset transform comes back from the file as
    // zeros and not as NaN. The valid flag is written as it stands.
    if (!finite)
        std::memset(record.values, 0, sizeof(record.values));
    const uint8_t flag = valid ? 1 : 0;
    if (!writeValue(buffer, 0, slot) || !bv::writeNestedRecord(buffer, 1, record) ||
        !writeValue(buffer, 2, kind) || !writeValue(buffer, 3, flag))
        return 0;
    return buffer.position() - start;
}

uint64_t ImuCalibrationEntry::deserialize(const ByteBuffer& source, uint64_t offset)
{
    TaggedRecordReader in(source, offset);
    TransformRecord record;
    // Values that the nested read does not fill stay NaN.
    fillNaN(record.values, 7);
    uint8_t flag = 0;
    if (!in.readValue(0, slot) || !in.readRecord(1, record, true) || !in.readValue(2, kind) ||
        !in.readValue(3, flag) || in.failed())
        return 0;
    // The transform and the flag change only once all four records have been read. The slot and
    // the kind are read straight into the entry, so they may have changed even when 0 is returned.
    std::memcpy(transform, record.values, sizeof(transform));
    valid = flag != 0;
    return in.position() - offset;
}

MetadataDepthSensorInfo::MetadataDepthSensorInfo()
{
    // NaN stands for values not known yet, and a width and height of 0 for an unknown image size.
    fillNaN(extrinsics, 7);
    fillNaN(fixedParams, 3);
    intrinsics.width = 0;
    intrinsics.height = 0;
}

MetadataDepthSensorInfo MetadataDepthSensorInfo::forRecording(const std::string& name)
{
    MetadataDepthSensorInfo info;
    info.firstSensorCode = 2;
    info.secondSensorCode = 2;
    // A translation of 20 on each axis followed by the identity quaternion, in the order x, y, z,
    // w. Apart from the sensor name, these values are the same for every recording; fixedParams
    // keeps the NaNs of the constructor.
    const float identityAt20[7] = {20, 20, 20, 0, 0, 0, 1};
    std::memcpy(info.extrinsics, identityAt20, sizeof(identityAt20));
    info.intrinsics = KV::Intrinsics(0, 0, 4000, 4000, 160, 120, 0, 0, 0, 0, 0);
    info.sensorName = name;
    return info;
}

uint64_t MetadataDepthSensorInfo::serialize(bv::SerializationBuffer& buffer) const
{
    const uint64_t start = buffer.position();
    bv::SerializerHelper<uint32_t> out(buffer);
    // The tags go out in rising order because deserialize asks for them one after another. A
    // failed write stops the chain and gives 0, though earlier records may already be in the
    // buffer.
    if (!out.reserveMore(512) || !out.writeValue(1, firstSensorCode) ||
        !out.writeBlock(2, extrinsics, 28) || !out.writeValue(3, secondSensorCode) ||
        !out.writeBlock(4, &intrinsics, 44) || !out.writeBlock(5, fixedParams, 12) ||
        !out.writeString(6, sensorName) || !out.writeObject(7, imuExtrinsics))
        return 0;
    return buffer.position() - start;
}

uint64_t MetadataDepthSensorInfo::deserialize(const ByteBuffer& source, uint64_t offset)
{
    TaggedRecordReader in(source, offset);
    // Everything is read into a local object, so a failure leaves this one as it was. Tags 1 to 5
    // are required.
    MetadataDepthSensorInfo read;
    if (!readExact(in, 1, &read.firstSensorCode, 4) || !readExact(in, 2, read.extrinsics, 28) ||
        !readExact(in, 3, &read.secondSensorCode, 4) || !readExact(in, 4, &read.intrinsics, 44) ||
        !readExact(in, 5, read.fixedParams, 12))
        return 0;
    // The result is ignored, as the name may be absent; a reader left in the failed state is
    // caught by the check before the assignment.
    in.readString(6, read.sensorName);
    if (in.nextTagIs(7)) {
        const uint8_t* payload = nullptr;
        uint64_t length = 0;
        if (!in.peekPayload(7, payload, length))
            return 0;
        // The nested entry is parsed within its own payload, so it cannot read on into the records
        // behind it. The outer reader still stands at the header, and skipRecord then passes over
        // the whole record.
        const ByteBuffer nested = ByteBuffer::view(payload, length);
        if (read.imuExtrinsics.deserialize(nested, 0) == 0)
            return 0;
        in.skipRecord();
    }
    if (in.failed())
        return 0;
    *this = read;
    return in.position() - offset;
}

ColorCameraModel::ColorCameraModel() { fillNaN(parameters, 9); }

namespace {

// File order of the nine parameters: fx, fy, cx, cy, d1, d2, d5, d3, d4.
constexpr int kFileToMemory[9] = {0, 1, 2, 3, 4, 5, 8, 6, 7};

void appendBytes(std::vector<uint8_t>& out, const void* bytes, size_t n)
{
    const auto* p = static_cast<const uint8_t*>(bytes);
    out.insert(out.end(), p, p + n);
}

void appendIntrinsics(std::vector<uint8_t>& out, const ColorCameraModel& model)
{
    appendBytes(out, &model.width, 4);
    appendBytes(out, &model.height, 4);
    // Writes through the table, so the seventh value in the file is parameters[8], and
    // parameters[6] and [7] follow it. takeIntrinsics uses the same table the other way round.
    for (int i = 0; i < 9; ++i)
        appendBytes(out, &model.parameters[kFileToMemory[i]], 4);
}

// The count, not the vector, sets the length: a longer vector is cut and a shorter one filled with
// NaN. A count of 5 with 3 values writes three values and two NaNs, 4 + 5 * 8 = 44 bytes.
void appendList(std::vector<uint8_t>& out, const std::vector<double>& values, int32_t count)
{
    appendBytes(out, &count, 4);
    for (int32_t i = 0; i < count; ++i) {
        const double v = i < int32_t(values.size()) ? values[i] : std::nan("");
        appendBytes(out, &v, 8);
    }
}

// Reads untagged bytes in sequence from memory it does not own, which must outlive it. The
// position stays at or below the size, so the subtractions in its checks cannot wrap.
class FlatReader
{
public:
    FlatReader(const uint8_t* data, uint64_t size) : m_data(data), m_size(size) {}
    bool take(void* out, uint64_t n)
    {
        // Comparing with what is left, instead of adding n to the position, cannot overflow for a
        // huge n. A failed take moves nothing.
        if (m_size - m_position < n)
            return false;
        std::memcpy(out, m_data + m_position, n);
        m_position += n;
        return true;
    }
    bool takeIntrinsics(ColorCameraModel& model)
    {
        // The block has 4 + 4 + 36 = 44 bytes; the nine floats are read in file order and then put
        // in their places in memory.
        float file[9];
        if (!take(&model.width, 4) || !take(&model.height, 4) || !take(file, 36))
            return false;
        for (int i = 0; i < 9; ++i)
            model.parameters[kFileToMemory[i]] = file[i];
        return true;
    }
    bool takeList(std::vector<double>& values)
    {
        int32_t count = 0;
        // The count is checked against the bytes left before the vector is resized: with 80 bytes
        // left at most 10 doubles are accepted, so a damaged count cannot cause a huge allocation.
        if (!take(&count, 4) || count < 0 || uint64_t(count) > (m_size - m_position) / 8)
            return false;
        values.resize(size_t(count));
        // An empty vector may give a null data pointer, which must not reach memcpy.
        return count == 0 || take(values.data(), uint64_t(count) * 8);
    }

private:
    const uint8_t* m_data;
    uint64_t m_size;
    uint64_t m_position = 0;
};

} // namespace

std::vector<uint8_t> MetadataColorCaptureInfo::serialize() const
{
    std::vector<uint8_t> out;
    appendIntrinsics(out, first);
    appendList(out, first.firstList, int32_t(first.firstList.size()));
    appendBytes(out, &first.modelCode, 4);
    // Model code 1 stores five coefficients for the first camera and one for the second; other
    // codes store an empty list, whose 4-byte count is still written. With an empty firstList and
    // code 1 for both, the block has 44 + 4 + 4 + 44 + 44 + 4 + 12 = 156 bytes.
    appendList(out, first.coefficients, first.modelCode == 1 ? 5 : 0);
    appendIntrinsics(out, second);
    appendBytes(out, &second.modelCode, 4);
    appendList(out, second.coefficients, second.modelCode == 1 ? 1 : 0);
    return out;
}

bool MetadataColorCaptureInfo::deserialize(const uint8_t* data, uint64_t size)
{
    FlatReader in(data, size);
    // Without tags, the steps below must follow the order of serialize exactly. List lengths come
    // from the file, whatever the model code, bytes after the last list are ignored, and a failure
    // leaves this object unchanged.
    MetadataColorCaptureInfo read;
    if (!in.takeIntrinsics(read.first) || !in.takeList(read.first.firstList) ||
        !in.take(&read.first.modelCode, 4) || !in.takeList(read.first.coefficients) ||
        !in.takeIntrinsics(read.second) || !in.take(&read.second.modelCode, 4) ||
        !in.takeList(read.second.coefficients))
        return false;
    *this = read;
    return true;
}


uint64_t ImuRateRecord::serialize(bv::SerializationBuffer& buffer) const
{
    const uint64_t start = buffer.position();
    bv::SerializerHelper<uint32_t> out(buffer);
    // Tag 0, the clock offset, is written last, and the reader asks for it last.
    if (!out.reserveMore(184) || !out.writeValue(1, event.x) || !out.writeValue(2, event.y) ||
        !out.writeValue(3, event.z) || !out.writeValue(4, event.deviceTimestamp) ||
        !out.writeValue(5, event.deviceCode) || !out.writeValue(6, event.saturationThreshold) ||
        !out.writeValue(7, event.auxiliary) || !out.writeValue(8, event.temperature) ||
        !out.writeValue(0, event.offset))
        return 0;
    return buffer.position() - start;
}

uint64_t ImuRateRecord::deserialize(const ByteBuffer& source, uint64_t offset)
{
    TaggedRecordReader in(source, offset);
    ImuEventValues read;
    double clockOffset = NAN;
    // The axes, the device time and the device code are required. The results of the four reads
    // after them are ignored, so those values keep their defaults unless the reader itself has
    // failed.
    if (!readExact(in, 1, &read.x, 8) || !readExact(in, 2, &read.y, 8) ||
        !readExact(in, 3, &read.z, 8) || !readExact(in, 4, &read.deviceTimestamp, 8) ||
        !readExact(in, 5, &read.deviceCode, 4))
        return 0;
    in.readValue(6, read.saturationThreshold);
    in.readValue(7, read.auxiliary);
    in.readValue(8, read.temperature);
    in.readValue(0, clockOffset);
    if (in.failed())
        return 0;
    // The time is set from the device time and the offset together; with no offset in the file,
    // the offset passed is NaN.
    read.setTimestamp(read.deviceTimestamp, clockOffset);
    event = read;
    return in.position() - offset;
}

CameraPoseRecord::CameraPoseRecord() { fillNaN(pose, 7); }

void CameraPoseRecord::set(double time, const float values[7], int32_t reference, int32_t word)
{
    // The reference comes before the word here, while in the file the word has tag 3 and the
    // reference tag 4.
    timestamp = time;
    std::memcpy(pose, values, sizeof(pose));
    frameOfReference = reference;
    poseWord = word;
}

uint64_t CameraPoseRecord::serialize(bv::SerializationBuffer& buffer) const
{
    const uint64_t start = buffer.position();
    bv::SerializerHelper<uint32_t> out(buffer);
    if (!out.writeValue(1, timestamp) || !out.writeBlock(2, pose, 28) ||
        !out.writeValue(3, poseWord) || !out.writeValue(4, frameOfReference))
        return 0;
    return buffer.position() - start;
}

uint64_t CameraPoseRecord::deserialize(const ByteBuffer& source, uint64_t offset)
{
    TaggedRecordReader in(source, offset);
    CameraPoseRecord read;
    uint32_t tag = 0;
    // Records may come in any order. Of a repeated tag the last one counts, an absent one leaves
    // its default, and an unknown one is skipped, so files with additional tags can still be read.
    while (peekTag(source.data(), source.size(), in.position(), tag)) {
        bool taken = true;
        switch (tag) {
        case 1: taken = readExact(in, 1, &read.timestamp, 8); break;
        case 2: taken = readExact(in, 2, read.pose, 28); break;
        case 3: taken = readExact(in, 3, &read.poseWord, 4); break;
        case 4: taken = readExact(in, 4, &read.frameOfReference, 4); break;
        default: taken = in.skipRecord(); break;
        }
        if (!taken || in.failed())
            return 0;
    }
    *this = read;
    return in.position() - offset;
}

uint64_t JsonEntryRecord::serialize(bv::SerializationBuffer& buffer) const
{
    const uint64_t start = buffer.position();
    bv::SerializerHelper<uint32_t> out(buffer);
    // The text is stored by its length without a terminator, so it may contain zero bytes.
    if (!out.writeBlock(1, text.data(), text.size()) || !out.writeValue(2, timestamp) ||
        !out.writeValue(3, family) || !out.writeValue(4, kind))
        return 0;
    return buffer.position() - start;
}

uint64_t JsonEntryRecord::deserialize(const ByteBuffer& source, uint64_t offset)
{
    TaggedRecordReader in(source, offset);
    JsonEntryRecord read;
    // Tells a missing text record, which is refused at the end, from one that is present but
    // empty.
    bool haveText = false;
    uint32_t tag = 0;
    while (peekTag(source.data(), source.size(), in.position(), tag)) {
        bool taken = true;
        switch (tag) {
        case 1: {
            const uint8_t* payload = nullptr;
            uint64_t length = 0;
            // The text has no fixed length, so the payload is looked at in place and its own
            // length used, where the other fields go through readExact.
            taken = in.peekPayload(1, payload, length);
            if (taken) {
                read.text.assign(reinterpret_cast<const char*>(payload), size_t(length));
                haveText = true;
                taken = in.skipRecord();
            }
            break;
        }
        case 2: taken = readExact(in, 2, &read.timestamp, 8); break;
        case 3: taken = readExact(in, 3, &read.family, 4); break;
        case 4: taken = readExact(in, 4, &read.kind, 4); break;
        default: taken = in.skipRecord(); break;
        }
        if (!taken || in.failed())
            return 0;
    }
    if (!haveText)
        return 0;
    *this = read;
    return in.position() - offset;
}

// Carried bytes of the infrared metadata: shift model at 0, extrinsics at 12, sync id at 40.
ShiftModel infraredShiftModel(const InfraredFrameMetadata& metadata)
{
    // The bytes are copied out because the carried array need not be aligned for the struct. The
    // model must stay 12 bytes long, as the extrinsics begin right behind it.
    ShiftModel model;
    std::memcpy(&model, metadata.carried, sizeof(model));
    return model;
}

void setInfraredShiftModel(InfraredFrameMetadata& metadata, const ShiftModel& model)
{
    std::memcpy(metadata.carried, &model, sizeof(model));
}

void infraredExtrinsics(const InfraredFrameMetadata& metadata, float out[7])
{
    std::memcpy(out, metadata.carried + 12, 28);
}

void setInfraredExtrinsics(InfraredFrameMetadata& metadata, const float extrinsics[7])
{
    std::memcpy(metadata.carried + 12, extrinsics, 28);
}

int64_t infraredSyncId(const InfraredFrameMetadata& metadata)
{
    // The id fills bytes 40 to 47, right behind the 28 bytes of extrinsics that start at 12.
    int64_t id;
    std::memcpy(&id, metadata.carried + 40, 8);
    return id;
}

void setInfraredSyncId(InfraredFrameMetadata& metadata, int64_t syncId)
{
    std::memcpy(metadata.carried + 40, &syncId, 8);
}

uint64_t writeInfraredPayload(const InfraredFrameData& frame, bv::SerializationBuffer& buffer)
{
    const InfraredFrameMetadata& m = frame.metadata;
    const uint64_t start = buffer.position();
    const uint64_t pixelBytes = uint64_t(frame.image.stride) * uint64_t(frame.image.height);
    // Negative sizes and images whose buffer is smaller than stride * height are refused before
    // anything is written. A stride of 320 and a height of 120 need 38400 bytes.
    if (frame.image.height < 0 || frame.image.stride < 0 || pixelBytes > frame.image.pixels.size())
        return 0;
    const ShiftModel model = infraredShiftModel(m);
    float extrinsics[7];
    infraredExtrinsics(m, extrinsics);
    const int64_t syncId = infraredSyncId(m);
    bv::SerializerHelper<uint32_t> out(buffer);
    // The 173 bytes are the headers and fixed fields: 52 + 20 + 36 + 16 + 16 + 9 + 16, and 8 for
    // the header of the pixels. The pixels go last, since the reader needs the intrinsics before
    // them to know the image size.
    if (!out.reserveMore(173 + pixelBytes) || !out.writeBlock(1, m.intrinsicsBytes, 44) ||
        !out.writeBlock(2, &model, 12) || !out.writeBlock(4, extrinsics, 28) ||
        !out.writeValue(6, m.timestamp) || !out.writeValue(8, syncId) ||
        !out.writeValue(9, m.timingKind) || !out.writeValue(10, m.exposureDuration) ||
        !out.writeBlock(7, frame.image.pixels.data(), pixelBytes))
        return 0;
    return buffer.position() - start;
}

bool readInfraredPayload(InfraredFrameData& frame, const uint8_t* data, uint64_t size)
{
    // The frame is cleared first, so a reused one keeps nothing of its earlier content, and a sync
    // id of -1 stands for a missing one. It is filled in place, so after a false result it may be
    // partly filled.
    frame.metadata = InfraredFrameMetadata();
    setInfraredSyncId(frame.metadata, -1);
    frame.image.allocate(0, 0, 2);
    TaggedRecordReader in(data, size);
    InfraredFrameMetadata& m = frame.metadata;
    bool haveSize = false;
    uint32_t tag = 0;
    while (peekTag(data, size, in.position(), tag)) {
        bool taken = true;
        switch (tag) {
        case 1: {
            taken = readExact(in, 1, m.intrinsicsBytes, 44);
            const KV::Intrinsics intrinsics = m.intrinsics();
            const int32_t w = intrinsics.width, h = intrinsics.height;
            // The product is taken in 64 bits, where two 32-bit sizes cannot overflow. The limit
            // is 268435456 pixels, which at 2 bytes each bounds the later allocation to 512 MiB.
            if (taken && (w < 0 || h < 0 || int64_t(w) * h > (int64_t(1) << 28)))
                return false;
            haveSize = taken;
            break;
        }
        case 2: {
            ShiftModel model;
            taken = readExact(in, 2, &model, 12);
            setInfraredShiftModel(m, model);
            break;
        }
        case 4: {
            float extrinsics[7];
            taken = readExact(in, 4, extrinsics, 28);
            setInfraredExtrinsics(m, extrinsics);
            break;
        }
        case 6: taken = readExact(in, 6, &m.timestamp, 8); break;
        case 8: {
            int64_t syncId = -1;
            taken = readExact(in, 8, &syncId, 8);
            setInfraredSyncId(m, syncId);
            break;
        }
        case 9: taken = readExact(in, 9, &m.timingKind, 1); break;
        case 10: taken = readExact(in, 10, &m.exposureDuration, 8); break;
        case 7: {
            const uint8_t* payload = nullptr;
            uint64_t length = 0;
            // Pixels that come before the intrinsics are refused, because their image size is not
            // known yet.
            if (!haveSize || !in.peekPayload(7, payload, length))
                return false;
            const KV::Intrinsics intrinsics = m.intrinsics();
            // An image of 160 by 120 needs 38400 bytes. A shorter payload is refused, and of a
            // longer one only the first `need` bytes are copied.
            const uint64_t need = uint64_t(intrinsics.width) * intrinsics.height * 2;
            if (length < need)
                return false;
            frame.image.allocate(intrinsics.width, intrinsics.height, 2);
            if (need > 0)
                std::memcpy(frame.image.pixels.data(), payload, need);
            taken = in.skipRecord();
            break;
        }
        default: taken = in.skipRecord(); break;
        }
        if (!taken || in.failed())
            return false;
    }
    // Reached also when there was no pixel record; the image is then still 0 by 0.
    return true;
}

// Each term is a record with its 8-byte header: the slot 12, the nested transform 8 + 84, the kind
// 12 and the one-byte flag 9, together 125. Keep it in step with serialize.
uint64_t ImuCalibrationEntry::serializedSize() const { return 12 + 8 + 84 + 12 + 9; }

uint64_t MetadataDepthSensorInfo::serializedSize() const
{
    // The fixed part is 273 bytes, 125 of them the nested IMU entry, so a name of 10 characters
    // gives 283.
    return 12 + 36 + 12 + 52 + 20 + 8 + sensorName.size() + 8 + imuExtrinsics.serializedSize();
}

// Eight 8-byte values and the 4-byte device code, each behind an 8-byte header: 8 * 16 + 12 = 140.
uint64_t ImuRateRecord::serializedSize() const { return 140; }

// The time takes 16 bytes, the pose 36 and the two codes 12 each, 76 in all.
uint64_t CameraPoseRecord::serializedSize() const { return 76; }
