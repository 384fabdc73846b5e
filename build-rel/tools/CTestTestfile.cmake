# CMake generated Testfile for 
# Source directory: /work/wt/pool/tools
# Build directory: /work/wt/pool/build-rel/tools
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
