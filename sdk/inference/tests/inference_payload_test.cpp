// The inference payload: the format's own example byte for byte, the record order, the raw and
// PNG forms, every depth and channel layout, the reader's lenient cases, and hostile payloads
// (lying lengths, shapes and counts) refused with a clear error, no crash and no huge
// allocation, leaving the caller's map as it was.

#include "inference/InferenceImageCodec.h"
#include "inference/InferencePayload.h"
#include "inference/RemoteInferenceClient.h"

#include "base/Exception.h"
#include "base/serialization/MemoryBlockBuffer.h"

#include "kvtest/Fuzz.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <cstring>

namespace inference_payload_test {

using bv::TensorMap;
using kvjson::Json;

// The bytes are copied up to position(), the end of what was written, so tests can measure and
// index the payload exactly.
std::vector<uint8_t> encode(const Json& metadata, const TensorMap& tensors, int32_t compression)
{
    bv::MemoryBlockBuffer buffer;
    bv::writeInferencePayload(buffer, metadata, tensors, compression);
    return std::vector<uint8_t>(buffer.data(), buffer.data() + buffer.position());
}

// The decoding limit is left at its default here; tests of the limit call readInferencePayload
// directly. On success the contents of tensors are replaced, and on a bv::exception they stay as
// they were.
Json decode(const std::vector<uint8_t>& payload, TensorMap& tensors)
{
    return bv::readInferencePayload(payload.data(), payload.size(), tensors);
}

// One record is an int32 tag, an int32 body length that leaves out these 8 header bytes, then the
// body with no padding. The one-letter name "t" therefore takes 9 bytes, and the next record
// starts right behind it. The header is copied in the host's byte order.
void appendRecord(std::vector<uint8_t>& out, int32_t tag, const void* body, size_t size)
{
    const int32_t header[2] = {tag, int32_t(size)};
    const auto* h = reinterpret_cast<const uint8_t*>(header);
    out.insert(out.end(), h, h + sizeof(header));
    const auto* b = static_cast<const uint8_t*>(body);
    out.insert(out.end(), b, b + size);
}

// A payload of one tensor with a descriptor and a data record of the caller's making.
std::vector<uint8_t> craft(const std::vector<int32_t>& descriptor, const std::vector<uint8_t>& data,
                           int32_t count = 1)
{
    // Nothing is checked here, so count, descriptor and data may contradict each other. The data
    // record comes last, which lets a test find its length field by counting back from the end.
    std::vector<uint8_t> out;
    appendRecord(out, 0, "{}", 2);
    appendRecord(out, 1, &count, 4);
    appendRecord(out, 2, "t", 1);
    appendRecord(out, 3, descriptor.data(), descriptor.size() * 4);
    appendRecord(out, 4, data.data(), data.size());
    return out;
}

// Type and size are compared first because cv::norm needs two matrices of the same shape and type.
// A largest absolute difference of 0 then means equal elements; empty matrices skip the norm.
bool sameMat(const cv::Mat& a, const cv::Mat& b)
{
    return a.type() == b.type() && a.size() == b.size() &&
           (a.empty() || cv::norm(a, b, cv::NORM_INF) == 0);
}

TEST(InferencePayload, TheFormatsExampleByteForByte)
{
    // Row by row: metadata "{}" (8 + 2 bytes), count 1 (8 + 4), name "a" (8 + 1), the descriptor
    // (8 + 20) and one data byte 7 (8 + 1), 68 in all. The descriptor's five values are compressed
    // 0, depth 0, rows 1, columns 1 and channels 1.
    const std::vector<uint8_t> expected = {
        0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x7b, 0x7d,                         //
        0x01, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,             //
        0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x61,                               //
        0x03, 0x00, 0x00, 0x00, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, //
        0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, //
        0x04, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x07};
    const TensorMap tensors = {{"a", cv::Mat(1, 1, CV_8UC1, cv::Scalar(7))}};
    ASSERT_EQ(expected.size(), 68u);
    // The two encodings differ in compression mode but must give the same bytes: a single byte is
    // far below the size at which mode 1 turns to PNG, so the descriptor still says 0.
    EXPECT_EQ(encode(Json(Json::object{}), tensors, 0), expected);
    // Null metadata is written as "{}" too, and reads back as an empty object.
    EXPECT_EQ(encode(Json(), tensors, 1), expected);
    TensorMap back;
    const Json metadata = decode(expected, back);
    EXPECT_TRUE(metadata.isObject());
    EXPECT_TRUE(metadata.objectItems().empty());
    ASSERT_EQ(back.size(), 1u);
    EXPECT_TRUE(sameMat(back.at("a"), tensors.at("a")));
}

TEST(InferencePayload, MetadataCountAndOrderOfTheRecords)
{
    // The keys are given out of order and one value is NaN: the text has them sorted, NaN as null,
    // and the float 0.2 with enough digits to read back as the same double.
    const Json metadata(Json::object{{"z", Json(double(0.2f))}, {"b", Json("x")}, {"n", Json(NAN)}});
    const std::string text = R"({"b": "x", "n": null, "z": 0.20000000298023224})";
    const std::vector<uint8_t> none = encode(metadata, {}, 1);
    // Without tensors there are two records: 8 header bytes before the text, and 12 bytes for the
    // count.
    ASSERT_EQ(none.size(), 20 + text.size());
    EXPECT_EQ(std::string(none.begin() + 8, none.begin() + 8 + long(text.size())), text);
    // The stale entry shows that a successful read replaces the map and does not merge into it.
    TensorMap back = {{"stale", cv::Mat(2, 2, CV_8UC1)}};
    EXPECT_EQ(decode(none, back)["z"].numberValue(), double(0.2f));
    EXPECT_TRUE(back.empty());

    // Inserted b, a, ab: written a, ab, b.
    TensorMap tensors;
    for (const char* name : {"b", "a", "ab"})
        tensors[name] = cv::Mat(1, 1, CV_8UC1, cv::Scalar(name[0]));
    const std::vector<uint8_t> payload = encode(Json(), tensors, 0);
    std::vector<std::string> names;
    // The state is a cursor over the payload. Each readStringRecord call moves it past one record,
    // so the calls must follow the written order: metadata, count, then name, descriptor and data
    // for each tensor.
    bv::PayloadReaderState state{payload.data(), payload.size()};
    bv::readStringRecord(state, bv::InferencePayloadTag::Metadata);
    bv::readStringRecord(state, bv::InferencePayloadTag::Count);
    for (int i = 0; i < 3; ++i) {
        names.push_back(bv::readStringRecord(state, bv::InferencePayloadTag::Name));
        bv::readStringRecord(state, bv::InferencePayloadTag::Descriptor);
        bv::readStringRecord(state, bv::InferencePayloadTag::Data);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"a", "ab", "b"}));
    EXPECT_FALSE(state.failed);
    // A record of another tag fails the state, and it stays failed.
    EXPECT_EQ(bv::readStringRecord(state, bv::InferencePayloadTag::Name), "");
    // The loop has used up all 11 records (2 + 3 × 3), so the extra read finds nothing: it returns
    // an empty string and sets failed.
    EXPECT_TRUE(state.failed);
    // An empty payload: {} and no tensors.
    back = tensors;
    // The map is filled beforehand so that an empty result proves it was replaced. The data
    // pointer of an empty vector may be null, so the reader has to manage with a size of 0 alone.
    EXPECT_TRUE(decode({}, back).isObject());
    EXPECT_TRUE(back.empty());
}

// Each row states whether the data should be stored as PNG; the test reads that choice from the
// descriptor in the payload, then checks that decoding restores the tensor.
TEST(InferencePayload, RawUpTo1024BytesAndLosslessPngAbove)
{
    struct Row {
        cv::Mat tensor;
        int32_t compression;
        bool png;
    };
    // 1280 bytes, enough for PNG, and each row holds all 256 byte values, shifted by 3 from the
    // row above. A codec that altered or lost any value would show up.
    cv::Mat every(5, 256, CV_8UC1);
    for (int y = 0; y < every.rows; ++y)
        for (int x = 0; x < every.cols; ++x)
            every.at<uint8_t>(y, x) = uint8_t(x + 3 * y);
    // 20 × 30 × 12 = 7200 bytes of three-channel floats: the PNG form has to carry the raw bytes
    // of elements that are not 8-bit pixels.
    cv::Mat floats(20, 30, CV_32FC3);
    cv::randu(floats, -1e6, 1e6);
    // The first two rows sit on either side of the limit: 1024 bytes stay raw and 1025 become PNG.
    // The third has 1025 bytes again, but mode 0 keeps it raw.
    const Row rows[] = {
        {cv::Mat(32, 32, CV_8UC1, cv::Scalar(9)), 1, false}, // 1024 bytes
        {cv::Mat(1, 1025, CV_8UC1, cv::Scalar(9)), 1, true},
        {cv::Mat(1, 1025, CV_8UC1, cv::Scalar(9)), 0, false},
        {every, 1, true},
        {floats, 1, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.tensor.total() * row.tensor.elemSize()) + " bytes, mode " +
                     std::to_string(row.compression));
        const std::vector<uint8_t> payload = encode(Json(), {{"t", row.tensor}}, row.compression);
        int32_t descriptor[5];
        // Records: metadata (10 bytes), count (12), name (9), then the descriptor's body.
        std::memcpy(descriptor, payload.data() + 10 + 12 + 9 + 8, sizeof(descriptor));
        EXPECT_EQ(descriptor[0], row.png ? 1 : 0);
        TensorMap back;
        decode(payload, back);
        EXPECT_TRUE(sameMat(back.at("t"), row.tensor));
    }
}

TEST(InferencePayload, EveryDepthAndChannelLayoutRoundTrips)
{
    // A fixed seed gives the same bytes on each run, so a failing layout can be reproduced.
    cv::RNG random(3);
    // OpenCV keeps the depth in three bits, so 0 to 7 are all the codes; 512 is its largest
    // channel count.
    for (int depth = 0; depth < 8; ++depth) {
        for (const int channels : {1, 3, 512}) {
            SCOPED_TRACE("depth " + std::to_string(depth) + ", " + std::to_string(channels) + " channels");
            cv::Mat tensor(3, 4, CV_MAKETYPE(depth, channels));
            // This second header shares the tensor's memory and views it as plain bytes, so one
            // fill works for every depth. Random bytes can form NaNs in the floating-point types,
            // which is why the result is compared with memcmp and not by value.
            cv::Mat bytes(tensor.rows, int(tensor.cols * tensor.elemSize()), CV_8UC1, tensor.data);
            random.fill(bytes, cv::RNG::UNIFORM, 0, 256);
            // Mode 1 meets both forms here: 3 × 4 single bytes are 12 bytes and stay raw, while
            // 512 channels of doubles make 49,152 bytes.
            for (const int32_t compression : {0, 1}) {
                TensorMap back;
                decode(encode(Json(), {{"t", tensor}}, compression), back);
                ASSERT_EQ(back.count("t"), 1u);
                EXPECT_EQ(back.at("t").type(), tensor.type());
                EXPECT_EQ(std::memcmp(back.at("t").data, tensor.data, tensor.total() * tensor.elemSize()), 0);
            }
        }
    }
    // A view into a larger matrix is written contiguous.
    cv::Mat big(10, 10, CV_16UC2);
    random.fill(big, cv::RNG::UNIFORM, 0, 60000);
    // Four rows of five elements: each row is 20 bytes, but rows lie 40 bytes apart in the parent.
    // Copying one block from the view's start would pick up neighbouring pixels.
    const cv::Mat view = big(cv::Rect(2, 3, 5, 4));
    ASSERT_FALSE(view.isContinuous());
    TensorMap back;
    decode(encode(Json(), {{"v", view}}, 0), back);
    EXPECT_TRUE(sameMat(back.at("v"), view));
    EXPECT_TRUE(back.at("v").isContinuous());
    // More than two dimensions cannot be written.
    const int sizes[3] = {2, 2, 2};
    EXPECT_THROW(encode(Json(), {{"cube", cv::Mat(3, sizes, CV_8UC1)}}, 0), bv::exception);
}

TEST(InferencePayload, ShortDescriptorsAndFoldedChannels)
{
    // 12 bytes: compressed, depth, rows; one column of one channel.
    TensorMap back;
    // The descriptor has no columns or channels, so both count as 1 and the three bytes become a 3
    // × 1 column.
    decode(craft({0, 0, 3}, {1, 2, 3}), back);
    EXPECT_EQ(back.at("t").rows, 3);
    EXPECT_EQ(back.at("t").cols, 1);
    EXPECT_EQ(back.at("t").type(), CV_8UC1);
    // 1000 channels over 10 columns: 10,000 columns of one channel.
    std::vector<uint8_t> data(10000);
    // The pattern varies along the data, so comparing the last element below also catches a wrong
    // offset.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(i * 7);
    // 1000 channels exceed OpenCV's limit of 512, so no matrix type can hold them; the channels
    // are multiplied into the columns instead.
    decode(craft({0, 0, 1, 10, 1000}, data), back);
    EXPECT_EQ(back.at("t").cols, 10000);
    EXPECT_EQ(back.at("t").type(), CV_8UC1);
    EXPECT_EQ(back.at("t").at<uint8_t>(0, 9999), data[9999]);
    // Depth codes keep their low three bits; a name read twice keeps the later tensor.
    decode(craft({0, 8 + 2, 1, 1, 1}, {1, 2}), back);
    // 8 + 2 is binary 1010; its low three bits are 2, the code for 16-bit unsigned, so the two
    // data bytes make one element.
    EXPECT_EQ(back.at("t").type(), CV_16UC1);
}

TEST(InferencePayload, HostileDescriptorsAreRefusedAndTheMapKept)
{
    // The expected error is a fragment of the message. It ties each payload to the check meant to
    // refuse it, so a refusal for some other reason fails the test.
    struct Row {
        const char* what;
        std::vector<uint8_t> payload;
        const char* error;
    };
    // 2000 bytes match the 40 × 50 shape used below, so only the missing PNG format can be the
    // reason for refusal.
    std::vector<uint8_t> notPng(2000, 0x55);
    std::vector<uint8_t> lyingLength = craft({0, 0, 1, 4, 1}, {1, 2, 3, 4});
    // The record ends with 4 length bytes and 4 data bytes, so size - 8 is the lowest byte of the
    // length.
    lyingLength[lyingLength.size() - 8] = 0xFF; // data length 255, 4 bytes present
    std::vector<uint8_t> negativeLength = craft({0, 0, 1, 4, 1}, {1, 2, 3, 4});
    // All four length bytes become 0xFF, which is -1 as a signed number and about 4 GiB as an
    // unsigned one.
    std::memset(&negativeLength[negativeLength.size() - 8], 0xFF, 4);
    // A 1 x 1 PNG header claiming 65535 x 65535 pixels.
    std::vector<uint8_t> bomb = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R',
                                 0, 0, 0x4E, 0x20, 0, 0, 0x4E, 0x20, 8, 0, 0, 0, 0};
    // 30 × 50 gives 1500 pixels, a valid PNG but 500 bytes short of the 40 × 50 shape it is paired
    // with.
    const cv::Mat shortImage(30, 50, CV_8UC1, cv::Scalar(1));
    const std::vector<uint8_t> shortPng =
        bv::inference::encodeGrayPng(shortImage.data, shortImage.cols, shortImage.rows, shortImage.step);
    ASSERT_FALSE(shortPng.empty());
    // The opposite case: 262,144 pixels for a descriptor that promises 16 bytes.
    const cv::Mat largeImage(512, 512, CV_8UC1, cv::Scalar(3));
    const std::vector<uint8_t> largePng =
        bv::inference::encodeGrayPng(largeImage.data, largeImage.cols, largeImage.rows, largeImage.step);
    ASSERT_FALSE(largePng.empty());
    // Depth 6 is double, so 65536 × 65536 needs 2^35 bytes, and the INT32_MAX row needs about
    // 2^74, which would wrap in 64-bit arithmetic. The PNG header states 0x4E20 = 20000 each way
    // and agrees with its descriptor, so the refusal rests on 29 bytes being too few for that many
    // pixels. The last row has no elements, yet 8388608 × 256 channels make a row width of 2^31.
    const Row rows[] = {
        {"a descriptor of two values", craft({0, 0}, {}), "at least 3"},
        {"negative rows", craft({0, 0, -1, 4, 1}, {}), "negative size"},
        {"negative columns", craft({0, 0, 1, -4, 1}, {}), "negative size"},
        {"no channels", craft({0, 0, 1, 4, 0}, {}), "negative size"},
        {"a negative count", craft({0, 0, 1, 1, 1}, {1}, -3), "negative tensor count"},
        {"a count past the records", craft({0, 0, 1, 1, 1}, {1}, 1000000), "no name record"},
        {"data short of the shape", craft({0, 0, 2, 4, 1}, {1, 2, 3}), "short of its 8"},
        {"a data length past the payload", lyingLength, "no data record"},
        {"a data length of 2 GiB or more", negativeLength, "no data record"},
        {"2 GiB of elements", craft({0, 6, 65536, 65536, 1}, {}), "below 2 GiB"},
        {"an overflowing product", craft({0, 6, INT32_MAX, INT32_MAX, 512}, {}), "below 2 GiB"},
        {"folded columns past 2^31", craft({0, 0, 1, INT32_MAX, 1000}, {}), "2^31 columns"},
        {"compressed bytes that are no PNG", craft({1, 0, 40, 50, 1}, notPng), "no PNG image"},
        {"a 29-byte PNG claiming 400 M pixels", craft({1, 0, 20000, 20000, 1}, bomb), "cannot hold"},
        {"a PNG short of the shape", craft({1, 0, 40, 50, 1}, shortPng), "image for its 2000 bytes"},
        {"a PNG far larger than the shape", craft({1, 0, 4, 4, 1}, largePng), "image for its 16 bytes"},
        {"an empty tensor of 256 channels", craft({0, 0, 0, 8388608, 256}, {}), "written again"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Some payloads fail late: with a count of 1000000 the first tensor is complete and the
        // second is missing. The entry must survive even then, so tensors already read may not
        // reach the caller's map.
        TensorMap kept = {{"earlier", cv::Mat(1, 1, CV_8UC1, cv::Scalar(5))}};
        try {
            decode(row.payload, kept);
            // This failure does not end the test, so the map is still checked. An exception of
            // another type, such as std::bad_alloc, is not caught here and fails the test.
            ADD_FAILURE() << "accepted";
        } catch (const bv::exception& refused) {
            EXPECT_NE(std::string(refused.what()).find(row.error), std::string::npos) << refused.what();
        }
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(kept.at("earlier").at<uint8_t>(0, 0), 5);
    }
    // A decoding limit below the tensors' raw size refuses them too.
    TensorMap back;
    // The limit counts decoded bytes and is inclusive: the 100 × 100 tensor needs 10000, so 9999
    // refuses it and 10000 lets it through, however small its PNG is.
    const std::vector<uint8_t> large = encode(Json(), {{"t", cv::Mat(100, 100, CV_8UC1, cv::Scalar(1))}}, 1);
    EXPECT_THROW(bv::readInferencePayload(large.data(), large.size(), back, 9999), bv::exception);
    EXPECT_NO_THROW(bv::readInferencePayload(large.data(), large.size(), back, 10000));
}

// What an answer may decode to follows from what was asked: a 4 x 4 request allows the
// allowance, a camera image sixteen times its bytes, and the limits cap both; a reply beyond the
// budget is refused before its image is decoded.
TEST(InferencePayload, TheReplyBudgetFollowsTheRequest)
{
    const TensorMap tiny = {{"image", cv::Mat(4, 4, CV_8UC1, cv::Scalar(0))}};
    // Together 3 + 2 = 5 bytes per pixel, or 1,536,000 bytes, which adds 24,576,000 to the
    // allowance.
    const TensorMap camera = {{"image", cv::Mat(480, 640, CV_8UC3, cv::Scalar(0))},
                              {"depth", cv::Mat(480, 640, CV_16UC1, cv::Scalar(0))}};
    const uint64_t gib = uint64_t(1) << 30;
    EXPECT_EQ(bv::inferenceReplyBudget({}, gib), bv::kReplyAllowanceBytes);
    EXPECT_EQ(bv::inferenceReplyBudget(tiny, gib), bv::kReplyAllowanceBytes + 16 * 16);
    EXPECT_EQ(bv::inferenceReplyBudget(camera, gib), bv::kReplyAllowanceBytes + 16 * (640 * 480 * 5));
    // The caller's limit wins even when it is far below the computed budget.
    EXPECT_EQ(bv::inferenceReplyBudget(camera, 1000), 1000u);
    // 2^28 bytes times 16 is 4 GiB, well under the 1 TiB limit passed in, so the fixed maximum is
    // what caps the result.
    const TensorMap huge = {{"image", cv::Mat(16384, 16384, CV_8UC1)}};
    EXPECT_EQ(bv::inferenceReplyBudget(huge, uint64_t(1) << 40), bv::kMaxDecodedPayloadBytes);

    // A 2048 x 2048 answer (4 MiB) against a budget of 1 MiB.
    const std::vector<uint8_t> reply = encode(Json(), {{"mask", cv::Mat(2048, 2048, CV_8UC1, cv::Scalar(9))}}, 1);
    TensorMap back;
    EXPECT_THROW(bv::readInferencePayload(reply.data(), reply.size(), back, uint64_t(1) << 20), bv::exception);
    EXPECT_TRUE(back.empty());
    // 2048 × 2048 is exactly 4 << 20, so a budget equal to the decoded size is enough.
    bv::readInferencePayload(reply.data(), reply.size(), back, uint64_t(4) << 20);
    EXPECT_EQ(back.at("mask").at<uint8_t>(2047, 2047), 9);
}

TEST(InferencePayload, MutatedAndTruncatedPayloadsNeverCrash)
{
    // 1536 bytes, so mode 1 stores this tensor as PNG while the other two (192 and 24 bytes) stay
    // raw. The altered payloads of that run thus reach both forms.
    cv::Mat image(24, 64, CV_8UC1);
    cv::randu(image, 0, 255);
    cv::Mat depth(6, 8, CV_32FC1, cv::Scalar(1.5f));
    const TensorMap tensors = {{"depth", depth}, {"image", image}, {"pair", cv::Mat(2, 3, CV_16SC2, cv::Scalar(-4, 9))}};
    for (const int32_t compression : {0, 1}) {
        const std::vector<uint8_t> valid = encode(Json(Json::object{{"k", Json(1)}}), tensors, compression);
        size_t accepted = 0;
        kvtest::fuzzReader(valid, [&](const ByteBuffer& bytes) {
            // A new map for each input keeps one payload's tensors from being checked as
            // another's.
            TensorMap out;
            try {
                bv::readInferencePayload(bytes.data(), bytes.size(), out);
                ++accepted;
                // Whatever is accepted holds its own bytes.
                for (const auto& entry : out)
                    ASSERT_TRUE(entry.second.empty() || entry.second.isContinuous());
            } catch (const bv::exception&) {
            }
        }, 2000, 300, 11 + uint32_t(compression));
        // Guards against an empty success: if every input were refused, the checks on accepted
        // tensors would never have run.
        EXPECT_GT(accepted, 0u);
    }
}

} // namespace inference_payload_test
