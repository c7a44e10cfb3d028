// The libraries' precompiled-header owner (RavoPch.cmake): a target of its
// own, so that its flags are those of the targets that reuse the header.
