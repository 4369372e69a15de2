#pragma once

// The gRPC messages of the inference protocol mapped to and from the
// server's protocol-neutral types. Pure mapping: no server, no I/O.

#include "inference.pb.h"
#include "inference_types.hpp"

namespace korvan::serve::grpc_codec {

// The request as the server runs it. Raw input contents are viewed, not
// copied: the returned inputs point into `message`, which must outlive the
// inference and stay unchanged. Typed contents are decoded into each input's
// own bytes. A malformed request raises ServeError(invalid_argument) naming
// the tensor and what was expected.
InferenceRequest toInferenceRequest(const inference::ModelInferRequest& message);

// The answer with every output as raw contents; the output bytes are moved
// into the message.
void toModelInferResponse(InferenceResponse&& response, inference::ModelInferResponse& message);

void toServerMetadataResponse(const ServerMetadata& metadata,
                              inference::ServerMetadataResponse& message);
void toModelMetadataResponse(const ModelMetadata& metadata,
                             inference::ModelMetadataResponse& message);

}  // namespace korvan::serve::grpc_codec
