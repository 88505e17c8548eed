// The system library's video exports. XGetVideoMode hands the title the same display mode that
// the kernel's video exports and the graphics system report (qovVdQueryVideoMode), so the title,
// the kernel and the renderer agree on one width, height and refresh rate. The runtime offers no
// optional video capabilities; the other four exports are stubs, so that their imports resolve.

#include "kernel/export_unit.h"
#include "kernel/xboxkrnl/xboxkrnl_video.h"

namespace qov::kernel::xam {

// Fills the caller's 48-byte record; r3 keeps the record's address. A record address of 0 gets
// nothing written (the console would fault on it; the title only ever passes its own record).
void XGetVideoMode_entry(PPCPointer<xboxkrnl::X_VIDEO_MODE> mode) {
  if (!mode) {
    QOV_LOG_WARN(kLogKrnl, "XGetVideoMode: no record address; nothing written");
    return;
  }
  xboxkrnl::qovVdQueryVideoMode(mode.get());
}
QOV_EXPORT(XGetVideoMode);

// No optional capabilities; the guest's registers are not read.
uint32_t XGetVideoCapabilities_entry() {
  return 0;
}
QOV_EXPORT(XGetVideoCapabilities);

QOV_STUB(XGetVideoFlags);
QOV_STUB(XGetVideoStandard);
QOV_STUB(XamLoadExtraAVCodecs2);
QOV_STUB(XamUnloadExtraAVCodecs2);

QOV_EXPORT_UNIT(xam_video, "xam.xex", QOV_IMPORT(XGetVideoMode), QOV_IMPORT(XGetVideoCapabilities),
                QOV_IMPORT(XGetVideoFlags), QOV_IMPORT(XGetVideoStandard),
                QOV_IMPORT(XamLoadExtraAVCodecs2), QOV_IMPORT(XamUnloadExtraAVCodecs2));

}  // namespace qov::kernel::xam
