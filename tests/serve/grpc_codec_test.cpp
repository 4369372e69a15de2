// The gRPC front end's mapping of protocol messages: typed contents of every
// datatype decoded to the little-endian bytes the server runs on, raw
// contents viewed in place, malformed requests refused naming the tensor,
// and answers mapped back.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "grpc_codec.hpp"

namespace korvan::serve {
namespace {

using Message = inference::ModelInferRequest;
using Input = Message::InferInputTensor;
using Bytes = std::vector<std::uint8_t>;

// Appends an input with the given name, datatype and shape, and returns it so the caller can go on
// to fill its typed contents.
Input& addInput(Message& m, const std::string& name, const std::string& datatype,
                std::vector<std::int64_t> shape) {
  Input& in = *m.add_inputs();
  in.set_name(name);
  in.set_datatype(datatype);
  for (auto e : shape) in.add_shape(e);
  return in;
}

// Copies the size bytes the input points at. The comparison then works the same whether the codec
// kept its own decoded bytes or points into the message.
Bytes bytesOf(const RequestInput& in) {
  return Bytes(in.data, in.data + in.size);
}

// One datatype's case: fill puts values into the typed contents, and expected is the exact
// little-endian byte string the codec must produce from them.
struct TypedCase {
  std::string datatype;
  std::function<void(inference::InferTensorContents&)> fill;
  Bytes expected;
};

TEST(GrpcCodec, TypedContentsOfEveryDatatypeDecodeToLittleEndianBytes) {
  using C = inference::InferTensorContents;
  // Narrow integer types travel in the wider int_contents and uint_contents fields. For example,
  // INT16 -2 is 0xFFFE, giving FE FF, and 0x1234 gives 34 12. FP32 -1.5 is 0xBFC00000, stored as
  // 00 00 C0 BF. Each BYTES element becomes a 4-byte little-endian length followed by its bytes,
  // so "hi" and "" give 2,0,0,0,'h','i' and then 0,0,0,0.
  const std::vector<TypedCase> cases = {
      {"BOOL", [](C& c) { c.add_bool_contents(true), c.add_bool_contents(false); }, {1, 0}},
      {"INT8", [](C& c) { c.add_int_contents(-1), c.add_int_contents(127); }, {0xFF, 0x7F}},
      {"INT16",
       [](C& c) { c.add_int_contents(-2), c.add_int_contents(0x1234); },
       {0xFE, 0xFF, 0x34, 0x12}},
      {"INT32", [](C& c) { c.add_int_contents(-0x7F000000); }, {0x00, 0x00, 0x00, 0x81}},
      {"INT64",
       [](C& c) { c.add_int64_contents(-2); },
       {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"UINT8", [](C& c) { c.add_uint_contents(255), c.add_uint_contents(0); }, {0xFF, 0x00}},
      {"UINT16", [](C& c) { c.add_uint_contents(0xABCD); }, {0xCD, 0xAB}},
      {"UINT32", [](C& c) { c.add_uint_contents(0xDEADBEEF); }, {0xEF, 0xBE, 0xAD, 0xDE}},
      {"UINT64", [](C& c) { c.add_uint64_contents(0x0102030405060708); }, {8, 7, 6, 5, 4, 3, 2, 1}},
      {"FP32", [](C& c) { c.add_fp32_contents(-1.5f); }, {0x00, 0x00, 0xC0, 0xBF}},
      {"FP64", [](C& c) { c.add_fp64_contents(1.0); }, {0, 0, 0, 0, 0, 0, 0xF0, 0x3F}},
      {"BYTES",
       [](C& c) { c.add_bytes_contents("hi"), c.add_bytes_contents(""); },
       {2, 0, 0, 0, 'h', 'i', 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.datatype);
    Message m;
    // The shape starts empty and gets its one extent only after fill runs, so each case's shape
    // matches its own value count.
    Input& in = addInput(m, "x", c.datatype, {});
    c.fill(*in.mutable_contents());
    // Each case fills a single field, so this sum is that field's count. BYTES gives 2, and the
    // shape becomes [2].
    const int count = in.contents().bool_contents_size() + in.contents().int_contents_size() +
                      in.contents().int64_contents_size() + in.contents().uint_contents_size() +
                      in.contents().uint64_contents_size() + in.contents().fp32_contents_size() +
                      in.contents().fp64_contents_size() + in.contents().bytes_contents_size();
    in.add_shape(count);
    const InferenceRequest request = grpc_codec::toInferenceRequest(m);
    ASSERT_EQ(request.inputs.size(), 1u);
    EXPECT_EQ(request.inputs[0].datatype, c.datatype);
    EXPECT_EQ(request.inputs[0].shape, std::vector<std::int64_t>{count});
    EXPECT_EQ(bytesOf(request.inputs[0]), c.expected);
  }
}

// Raw entries pair with inputs by position. Each input's data pointer must be the address of its
// raw_input_contents string, with nothing copied and owned left empty, so the request is only
// usable while m is alive.
TEST(GrpcCodec, RawContentsAreViewedInPlaceInInputOrder) {
  Message m;
  m.set_model_name("model");
  m.set_model_version("2");
  m.set_id("req");
  // BF16 [2, 1] has 2 elements of 2 bytes each, which matches the 4-byte first entry.
  addInput(m, "a", "BF16", {2, 1});
  addInput(m, "b", "INT8", {0});
  addInput(m, "c", "BYTES", {2});
  m.add_raw_input_contents(std::string("\x01\x02\x03\x04", 4));
  // An INT8 input with extent 0 has no elements, so an empty raw entry is exactly its size.
  m.add_raw_input_contents("");
  // Two BYTES elements: length 1 followed by 'z', then length 0 with no bytes, making 4+1+4 = 9
  // bytes.
  m.add_raw_input_contents(std::string("\x01\0\0\0z\0\0\0\0", 9));
  m.add_outputs()->set_name("out");

  const InferenceRequest request = grpc_codec::toInferenceRequest(m);
  EXPECT_EQ(request.modelName, "model");
  EXPECT_EQ(request.modelVersion, "2");
  EXPECT_EQ(request.id, "req");
  ASSERT_EQ(request.inputs.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(request.inputs[i].name, m.inputs(i).name());
    EXPECT_EQ(static_cast<const void*>(request.inputs[i].data),
              static_cast<const void*>(m.raw_input_contents(i).data()));
    EXPECT_EQ(request.inputs[i].size, m.raw_input_contents(i).size());
    EXPECT_TRUE(request.inputs[i].owned.empty());
  }
  ASSERT_EQ(request.outputs.size(), 1u);
  EXPECT_EQ(request.outputs[0].name, "out");
}

// The zero extent makes [3, 0] hold no elements, so the input is accepted with neither raw nor
// typed contents and gets size 0.
TEST(GrpcCodec, EmptyTensorsNeedNoContents) {
  Message m;
  addInput(m, "empty", "FP16", {3, 0});
  const InferenceRequest request = grpc_codec::toInferenceRequest(m);
  ASSERT_EQ(request.inputs.size(), 1u);
  EXPECT_EQ(request.inputs[0].size, 0u);
}

// Each phrase must occur as a substring of the refusal's message; most cases include the "input
// <name>" phrase that identifies the tensor.
struct BadCase {
  std::string what;
  std::function<void(Message&)> build;
  std::vector<std::string> phrases;  // all in the message
};

TEST(GrpcCodec, MalformedRequestsAreRefusedNamingTheTensor) {
  // huge is 2^40, so three such extents multiply to 2^120. That is far past int64, and the element
  // count must be refused rather than wrap around.
  const std::int64_t huge = std::int64_t{1} << 40;
  const std::vector<BadCase> cases = {
      {"raw entries not one per input",
       [](Message& m) {
         // Two inputs but only one raw entry: the counts must be equal.
         addInput(m, "a", "INT8", {1});
         addInput(m, "b", "INT8", {1});
         m.add_raw_input_contents("x");
       },
       {"1 raw_input_contents", "2 inputs"}},
      {"raw and typed contents",
       [](Message& m) {
         addInput(m, "a", "INT8", {1});
         // The counts match here, but input b carries both a typed value and a raw entry, and that
         // mix is refused.
         addInput(m, "b", "INT8", {1}).mutable_contents()->add_int_contents(1);
         m.add_raw_input_contents("x");
         m.add_raw_input_contents("y");
       },
       {"input b", "raw_input_contents"}},
      {"INT8 out of range",
       [](Message& m) {
         auto& c = *addInput(m, "img", "INT8", {2}).mutable_contents();
         c.add_int_contents(1);
         // 300 is outside INT8's range of -128 to 127. The error gives the value and its index, 1.
         c.add_int_contents(300);
       },
       {"input img", "300", "element 1", "INT8"}},
      {"INT16 out of range",
       [](Message& m) {
         // -40000 is below INT16's minimum of -32768.
         addInput(m, "w", "INT16", {1}).mutable_contents()->add_int_contents(-40000);
       },
       {"input w", "-40000", "INT16"}},
      {"UINT16 out of range",
       [](Message& m) {
         // 70000 is above UINT16's maximum of 65535.
         addInput(m, "u", "UINT16", {1}).mutable_contents()->add_uint_contents(70000);
       },
       {"input u", "70000", "UINT16"}},
      {"value count not the shape's",
       [](Message& m) {
         // Shape [2, 2] takes 2*2 = 4 values, but only 3 are given.
         auto& c = *addInput(m, "f", "FP32", {2, 2}).mutable_contents();
         for (int i = 0; i < 3; ++i) c.add_fp32_contents(1.0f);
       },
       {"input f", "3 values", "fp32_contents", "[2, 2]", "takes 4"}},
      {"values in another type's field",
       [](Message& m) {
         // INT32 values belong in int_contents, so a value in fp32_contents is refused, and the
         // error names both fields.
         addInput(m, "i", "INT32", {1}).mutable_contents()->add_fp32_contents(1.0f);
       },
       {"input i", "int_contents", "fp32_contents"}},
      {"BF16 as typed contents",
       [](Message& m) {
         // BF16 has no typed field, so it can only come as raw contents.
         addInput(m, "h", "BF16", {1}).mutable_contents()->add_fp32_contents(1.0f);
       },
       {"input h", "BF16", "raw"}},
      {"negative extent",
       [](Message& m) {
         // The extent -1 is refused as negative; the error prints the whole shape as "[1, -1]".
         addInput(m, "n", "FP32", {1, -1});
         m.add_raw_input_contents("");
       },
       {"input n", "negative", "[1, -1]"}},
      {"extents whose product overflows",
       [huge](Message& m) {
         addInput(m, "big", "FP32", {huge, huge, huge});
         m.add_raw_input_contents("abcd");
       },
       {"input big", "too many elements"}},
      {"raw size not the shape's",
       [](Message& m) {
         // FP32 [1, 3] takes 3 * 4 = 12 bytes, but the entry holds 8.
         addInput(m, "r", "FP32", {1, 3});
         m.add_raw_input_contents(std::string(8, '\0'));
       },
       {"input r", "8 bytes", "takes 12"}},
      {"raw BYTES with a length past the end",
       [](Message& m) {
         addInput(m, "s", "BYTES", {1});
         // The length prefix claims 9 bytes, but only 3 follow in the 7-byte entry.
         m.add_raw_input_contents(std::string("\x09\0\0\0abc", 7));
       },
       {"input s", "cut short"}},
      {"unknown datatype",
       [](Message& m) {
         // Datatype names are the protocol's own. 'FLOAT' is refused, and the error quotes it and
         // suggests FP32.
         addInput(m, "q", "FLOAT", {1}).mutable_contents()->add_fp32_contents(1.0f);
       },
       {"input q", "'FLOAT'", "FP32"}},
      {"no values", [](Message& m) { addInput(m, "v", "FP32", {2}); }, {"input v", "no values"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Message m;
    c.build(m);
    // Acceptance is recorded as a failure. Any exception other than ServeError leaves the test
    // body and fails it too.
    try {
      grpc_codec::toInferenceRequest(m);
      ADD_FAILURE() << "accepted";
    } catch (const ServeError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::invalid_argument);
      for (const auto& phrase : c.phrases)
        EXPECT_NE(std::string(e.what()).find(phrase), std::string::npos)
            << "'" << phrase << "' not in: " << e.what();
    }
  }
}

// Every output goes into raw_output_contents in the response's order, whatever its trailing flag
// says; the two outputs differ in that flag.
TEST(GrpcCodec, AnswersCarryEveryOutputAsRawContentsInOrder) {
  InferenceResponse response;
  response.modelName = "model";
  response.modelVersion = "3";
  response.id = "req";
  // FP32 [1, 2] is 2 * 4 = 8 bytes.
  response.outputs.push_back({"y", "FP32", {1, 2}, std::string(8, '\x11'), false});
  response.outputs.push_back({"z", "INT8", {3}, "abc", true});
  inference::ModelInferResponse m;
  grpc_codec::toModelInferResponse(std::move(response), m);
  EXPECT_EQ(m.model_name(), "model");
  EXPECT_EQ(m.model_version(), "3");
  EXPECT_EQ(m.id(), "req");
  ASSERT_EQ(m.outputs_size(), 2);
  ASSERT_EQ(m.raw_output_contents_size(), 2);
  EXPECT_EQ(m.outputs(0).name(), "y");
  EXPECT_EQ(m.outputs(0).datatype(), "FP32");
  EXPECT_EQ(std::vector<std::int64_t>(m.outputs(0).shape().begin(), m.outputs(0).shape().end()),
            (std::vector<std::int64_t>{1, 2}));
  // The output carries no typed contents; its bytes appear only in raw_output_contents.
  EXPECT_FALSE(m.outputs(0).has_contents());
  EXPECT_EQ(m.raw_output_contents(0), std::string(8, '\x11'));
  EXPECT_EQ(m.outputs(1).name(), "z");
  EXPECT_EQ(m.raw_output_contents(1), "abc");
}

TEST(GrpcCodec, MetadataMapsEveryField) {
  ModelMetadata model{
      "m", {"1", "2"}, "korvanrt", {{"in", "BF16", {-1, 8}}}, {{"out", "INT8", {4}}}};
  inference::ModelMetadataResponse mm;
  grpc_codec::toModelMetadataResponse(model, mm);
  EXPECT_EQ(mm.name(), "m");
  ASSERT_EQ(mm.versions_size(), 2);
  EXPECT_EQ(mm.versions(1), "2");
  EXPECT_EQ(mm.platform(), "korvanrt");
  ASSERT_EQ(mm.inputs_size(), 1);
  EXPECT_EQ(mm.inputs(0).name(), "in");
  EXPECT_EQ(mm.inputs(0).datatype(), "BF16");
  ASSERT_EQ(mm.inputs(0).shape_size(), 2);
  EXPECT_EQ(mm.inputs(0).shape(0), -1);
  ASSERT_EQ(mm.outputs_size(), 1);
  EXPECT_EQ(mm.outputs(0).shape(0), 4);

  inference::ServerMetadataResponse sm;
  // Server metadata is name, version and extension list, copied field by field.
  grpc_codec::toServerMetadataResponse({"korvanrt-serve", "3.0.0", {"a", "b"}}, sm);
  EXPECT_EQ(sm.name(), "korvanrt-serve");
  EXPECT_EQ(sm.version(), "3.0.0");
  ASSERT_EQ(sm.extensions_size(), 2);
  EXPECT_EQ(sm.extensions(1), "b");
}

}  // namespace
}  // namespace korvan::serve
