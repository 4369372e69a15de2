#pragma once

// Writes packages of described models: the directory form, the in-memory
// (FlatBuffers) form and the reference results.

#include <cstdint>
#include <filesystem>
#include <vector>

#include "model_description.hpp"

namespace korvan::pack {

// The directory form with `modelDir` as the package directory. Custom
// graphs put their operator directories and the shared container next to
// `modelDir`. Plain packages carry partition-info.json and one numbered
// directory per partition; a custom operator has only directory "0".
void writeDirectoryPackage(const ModelDescription& model, const std::filesystem::path& modelDir);

// One FlatBuffers buffer holding every model (sorted by name; the
// containers shared by key). Names must be unique. A package holds less than
// 2 GiB: larger weights are refused (std::runtime_error).
std::vector<std::uint8_t> buildMemoryPackage(const std::vector<ModelDescription>& models);
// The same package written to `file`. The weights are encoded as the file is
// written, a block at a time, and never held whole.
void writeMemoryPackage(const std::vector<ModelDescription>& models,
                        const std::filesystem::path& file);

// Sample inputs and expected outputs as .npy files under `dir`:
// <partition>/input/<name>.npy and <partition>/output/<name>.npy, plus
// manifest.json listing them with types and shapes.
void writeReference(const ModelDescription& model, const std::filesystem::path& dir);

// Everything for one model under `outDir`/<name>/: the package directory
// <name>/ (with operator siblings for custom graphs), <name>.kpkg (the
// in-memory form, plain models only) and reference/.
void writeModel(const ModelDescription& model, const std::filesystem::path& outDir);

// Every check that writeModel runs before it writes (the reference run over
// the programs, the plans of both package forms), writing nothing.
void checkModel(const ModelDescription& model);
// Every check of writeMemoryPackage, writing nothing.
void checkMemoryPackage(const std::vector<ModelDescription>& models);

}  // namespace korvan::pack
