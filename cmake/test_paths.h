// Where a test finds the programs it starts, the source tree and its module's fixtures.
// Every test unit sees this header first (-include, or in the g++ build through the shared
// precompiled header of cmake/tessiva_module.cmake). The values live in one small file
// generated per test binary, so the test units themselves compile to the same bytes in
// any checkout and the compiler cache serves a fresh clone in another folder.
//   auto child = ChildProcess::Start(std::string(TESSIVA_BIN_DIR) + "/tessicore", {"--serve"});
#pragma once

extern "C" const char tessiva_bin_dir[];
extern "C" const char tessiva_source_dir[];
extern "C" const char tessiva_testdata_dir[];

#define TESSIVA_BIN_DIR tessiva_bin_dir
#define TESSIVA_SOURCE_DIR tessiva_source_dir
#define TESSIVA_TESTDATA_DIR tessiva_testdata_dir
