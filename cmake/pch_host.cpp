// The source of a precompiled-header host (cmake/nimbrel.cmake): compiled
// only so that its target makes the precompiled header others reuse.
