# CMake generated Testfile for 
# Source directory: /work/wt/pool/orblib
# Build directory: /work/wt/pool/build-rel/orblib
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
include("/work/wt/pool/build-rel/orblib/orblib_tests[1]_include.cmake")
