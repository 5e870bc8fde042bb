#pragma once

// The remote inference client's reply cache: replies kept on disk so that the same request (task,
// model, options and inputs) is answered again without the service, e.g. when a recording is
// replayed. An entry is the file <root>/<task>/<model>/<digest>.reply, where digest is the
// BLAKE2b-256 hash (hex) of the model name and the request's frames without its id; it holds the
// reply's frames. Entries are written whole under a temporary name and renamed into place, so a
// reader never sees half an entry; an entry that does not decode is ignored (and replaced by the
// next reply). The task and model names are path components: a name that is not a plain file
// name is refused (task) or stored as "unspecified" (model), so nothing lands outside the root.

#include "inference/InferenceMessages.h"

#include <string>

namespace bv {
namespace inference {

class InferenceReplyCache
{
public:
    // An unusable cache (lookups miss, stores do nothing).
    InferenceReplyCache() = default;
    // A cache of one task and model under root; unusable, with the reason in error, when root is
    // empty or task is not a plain file name.
    InferenceReplyCache(const std::string& task, const std::string& modelName,
                        const std::string& root, std::string& error);

    bool usable() const { return !m_folder.empty(); }
    // The entry's folder (empty when unusable).
    const std::string& folder() const { return m_folder; }

    // The file of a request's entry.
    std::string entryPath(const InferenceMessage& request) const;
    // The cached reply of a request; false when there is none or it does not decode.
    bool lookup(const InferenceMessage& request, InferenceMessage& reply) const;
    // Keeps a reply; false, with the reason in error, when it cannot be written.
    bool store(const InferenceMessage& request, const InferenceMessage& reply,
               std::string& error) const;

private:
    std::string m_model;
    std::string m_folder;
};

} // namespace inference
} // namespace bv
