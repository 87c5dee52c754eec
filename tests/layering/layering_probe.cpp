// Compiled by the layering tests with one library's include folders: LAYERING_HEADER is either
// a header the library may use or one it must not be able to reach.
#include LAYERING_HEADER
