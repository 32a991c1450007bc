# The receiver bootloader's test images: Intel HEX files written at build time
# by objcopy (binutils) from seeded binaries, which are also the flash's
# reference. Target receiver_images; its property IMAGE_DIR names the folder.
find_program(Q620_OBJCOPY NAMES objcopy REQUIRED)
add_executable(dfu-seeded-binary ${CMAKE_CURRENT_LIST_DIR}/seeded_binary.cpp)

set(receiver_image_dir ${CMAKE_BINARY_DIR}/sim/receiver-images)
set(receiver_image_files)

# receiver_binary(name seed size): <name>.bin
function(receiver_binary name seed size)
  add_custom_command(OUTPUT ${receiver_image_dir}/${name}.bin
                     COMMAND ${CMAKE_COMMAND} -E make_directory ${receiver_image_dir}
                     COMMAND dfu-seeded-binary ${seed} ${size} ${receiver_image_dir}/${name}.bin
                     DEPENDS dfu-seeded-binary VERBATIM)
  set(receiver_image_files ${receiver_image_files} ${receiver_image_dir}/${name}.bin PARENT_SCOPE)
endfunction()

# receiver_hex(name binary objcopy-options...): <name>.hex from <binary>.bin
function(receiver_hex name binary)
  add_custom_command(OUTPUT ${receiver_image_dir}/${name}.hex
                     COMMAND ${Q620_OBJCOPY} -I binary -O ihex ${ARGN} ${receiver_image_dir}/${binary}.bin
                             ${receiver_image_dir}/${name}.hex
                     DEPENDS ${receiver_image_dir}/${binary}.bin VERBATIM)
  set(receiver_image_files ${receiver_image_files} ${receiver_image_dir}/${name}.hex PARENT_SCOPE)
endfunction()

receiver_binary(image 17 32768)         # 2048 lines of 16 bytes
receiver_binary(started 23 1024)
receiver_binary(tail 29 40)
receiver_binary(signature256 31 256)
receiver_binary(signature300 37 300)
receiver_hex(image image)
receiver_hex(started started --set-start 0x1234)           # a 03 record
receiver_hex(segment tail --change-addresses 0xFFF8)        # 02 records across 0x10000, a 03 record
receiver_hex(linear tail --change-addresses 0x08000000)     # 04 and 05 records
add_custom_target(receiver_images ALL DEPENDS ${receiver_image_files})
set_target_properties(receiver_images PROPERTIES IMAGE_DIR ${receiver_image_dir})
