// The source of the targets that build the precompiled headers (cmake/speed.cmake): the header is all they compile.
