# The unattended environment every test and scripted run shares (sourced, not run).
export QOV_NO_MESSAGE_BOX=1
# The game's system dialogs (message box, keyboard) answer at once with their defaults.
export QOV_HEADLESS=true
export SDL_AUDIODRIVER="${SDL_AUDIODRIVER:-dummy}"
export VK_ICD_FILENAMES="${VK_ICD_FILENAMES:-/usr/share/vulkan/icd.d/lvp_icd.x86_64.json}"
if [ -z "${XDG_RUNTIME_DIR:-}" ]; then
  export XDG_RUNTIME_DIR="$(mktemp -d /tmp/qov-xdg.XXXXXX)"
  chmod 700 "$XDG_RUNTIME_DIR"
fi
# Runs a command under a virtual X server when there is no display. The server must not reset
# when its last client leaves: a test that connects during the reset gets no X connection, and
# SDL then falls back to its offscreen driver, which has no Vulkan windows and no input.
qov_with_display() {
  if [ -n "${DISPLAY:-}" ]; then
    "$@"
  else
    xvfb-run -a -s "-screen 0 1920x1200x24 -noreset" "$@"
  fi
}
