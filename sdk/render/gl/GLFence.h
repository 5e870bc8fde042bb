#pragma once

// GL sync objects as fences: one placed behind the commands issued so far, polled without
// blocking, or waited for in 1 ms slices up to a time limit. Poll and wait delete the fence once
// they are done with it; a fence is used with a context current that shares with the one that
// placed it. The handle is GL's GLsync, kept opaque here so that GL headers stay out.

namespace bv {

using GLFenceHandle = void*;

// A new fence behind every command issued so far (null when no fence could be made).
GLFenceHandle glFenceInsert();

// True, deleting the fence, when it is signalled; false (the fence kept) while pending or for
// a null fence.
bool glFencePoll(GLFenceHandle fence);

// Waits in client waits of 1 ms (flushing) until the fence is signalled or more than
// timeLimitSeconds have passed since the call, then deletes the fence whatever the outcome. A
// limit of 0 makes exactly one wait. True when the fence was signalled. Null does nothing; with no
// context current the call returns false at once (the fence cannot be waited on or deleted).
bool glFenceWait(GLFenceHandle fence, double timeLimitSeconds);

} // namespace bv
