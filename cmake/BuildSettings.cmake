# Build-time settings, written into a generated header of the `global` module.
# Each is empty unless given: cmake -DNIMBREL_CLIENT_ID=... Empty client id or
# secret means demo mode. The NIMBREL_* environment variables of the same
# names override them when the service starts.
set(NIMBREL_VERSION "${PROJECT_VERSION}" CACHE STRING "Version printed by --version")
set(NIMBREL_APP_ID "" CACHE STRING "Open-platform application id (9 digits)")
set(NIMBREL_APP_NAME "Velqora" CACHE STRING "Name of the host NAS product")
set(NIMBREL_CLIENT_ID "" CACHE STRING "OAuth client id")
set(NIMBREL_CLIENT_SECRET "" CACHE STRING "OAuth client secret")
set(NIMBREL_DEVICE_TYPE "" CACHE STRING "NAS device type for device registration (18 digits)")

set(NIMBREL_GENERATED_DIR ${PROJECT_BINARY_DIR}/generated)
configure_file(${PROJECT_SOURCE_DIR}/src/global/build_settings.h.in
               ${NIMBREL_GENERATED_DIR}/global/build_settings.h @ONLY)

set(NIMBREL_WARNINGS -Wall -Wextra -Wpedantic)
