# CMake generated Testfile for 
# Source directory: /work/wt/pool
# Build directory: /work/wt/pool/build-rel
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
subdirs("orblib")
subdirs("tools")
subdirs("bench")
