#!/usr/bin/env bash
# Installs every Debian package the build, the program and the tests need. Idempotent and
# non-interactive: apt-get runs only when a package is missing, and 'apt-get update' only then.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build ccache pkg-config git binutils python3
  # the linker (several times faster than GNU ld on the test executables)
  mold
  clang libclang-rt-14-dev
  # tests and benchmarks (sox, lame and vorbis-tools write and measure the audio tests' files;
  # tzdata gives the date and time tests their named zones)
  libgtest-dev libgmock-dev libbenchmark-dev sox lame vorbis-tools tzdata
  # core libraries
  libutfcpp-dev libcli11-dev libtomlplusplus-dev libspdlog-dev libfmt-dev
  libsnappy-dev libxxhash-dev libmspack-dev libssl-dev
  # the crash report's backtrace (libunwind 1.6; it conflicts with LLVM's libunwind-14-dev, which
  # libc++-14-dev pulls in, so libc++ stays out of this list)
  libunwind-dev
  # window, GPU and audio
  libsdl2-dev libx11-dev libvulkan-dev mesa-vulkan-drivers vulkan-validationlayers vulkan-tools
  spirv-tools glslang-dev glslang-tools libimgui-dev libstb-dev libsndfile1-dev
  libavcodec-dev libavutil-dev
  # the overlay's fonts: ProggyTiny embedded at build time, IPA Gothic read at run time
  fonts-proggy fonts-ipafont-gothic
  # unattended window tests
  xvfb xauth xdotool openbox
  # the PowerPC ELF fixtures of the image loader
  binutils-powerpc-linux-gnu
  # the socket exports' system-call check
  strace
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
