# Cross build for 32-bit ARM (armhf) with NEON; tests run under qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf /usr/lib/arm-linux-gnueabihf)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The loader comes from the cross sysroot; its libc must come from there too. The host's loader
# cache otherwise hands it the multiarch armhf libc of another build, and the mismatched pair
# crashes in pthread_create.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm;-L;/usr/arm-linux-gnueabihf;-E;LD_LIBRARY_PATH=/usr/arm-linux-gnueabihf/lib)
# 64-bit file offsets: the host file system hands qemu 64-bit inode numbers.
set(KYR_ARM_FLAGS "-mfpu=neon -mfloat-abi=hard -march=armv7-a -D_FILE_OFFSET_BITS=64")
set(CMAKE_C_FLAGS_INIT "${KYR_ARM_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${KYR_ARM_FLAGS}")
