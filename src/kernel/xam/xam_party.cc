// The system library's party exports (groups of users that the system creates, joins and invites
// to games). The runtime has no parties: the user-list query, game invitations, the party's custom
// data and the bandwidth query fail at once without reading an argument or touching guest memory;
// the rest are stubs, so that their imports resolve.

#include "kernel/export_unit.h"
#include "kernel/xam/xam_common.h"

namespace qov::kernel::xam {

namespace {
// What the user-list query answers when the caller is in no party.
constexpr uint32_t kNotInParty = 0x807D0003;
}  // namespace

uint32_t XamPartyGetUserList_entry() {
  return kNotInParty;
}
QOV_EXPORT(XamPartyGetUserList);

uint32_t XamPartySendGameInvites_entry() {
  return kErrorFunctionFailed;
}
QOV_EXPORT(XamPartySendGameInvites);

uint32_t XamPartySetCustomData_entry() {
  return kErrorFunctionFailed;
}
QOV_EXPORT(XamPartySetCustomData);

uint32_t XamPartyGetBandwidth_entry() {
  return kErrorFunctionFailed;
}
QOV_EXPORT(XamPartyGetBandwidth);

QOV_STUB(XamPartyAddLocalUsers);
QOV_STUB(XamPartyAutomationInprocCall);
QOV_STUB(XamPartyCreate);
QOV_STUB(XamPartyGetAccessLevel);
QOV_STUB(XamPartyGetFormation);
QOV_STUB(XamPartyGetInfo);
QOV_STUB(XamPartyGetInfoEx);
QOV_STUB(XamPartyGetJoinable);
QOV_STUB(XamPartyGetNetworkCounters);
QOV_STUB(XamPartyGetRoutingTable);
QOV_STUB(XamPartyGetState);
QOV_STUB(XamPartyGetUserListInternal);
QOV_STUB(XamPartyIsCoordinator);
QOV_STUB(XamPartyJoin);
QOV_STUB(XamPartyJoinEx);
QOV_STUB(XamPartyKickUser);
QOV_STUB(XamPartyLeave);
QOV_STUB(XamPartyOverrideNatType);
QOV_STUB(XamPartyRemoveLocalUsers);
QOV_STUB(XamPartySendInvite);
QOV_STUB(XamPartySendInviteDeprecated);
QOV_STUB(XamPartySetConnectivityGraph);
QOV_STUB(XamPartySetJoinable);
QOV_STUB(XamPartySetTestDelay);
QOV_STUB(XamPartySetTestFlags);

QOV_EXPORT_UNIT(xam_party, "xam.xex", QOV_IMPORT(XamPartyGetUserList),
                QOV_IMPORT(XamPartySendGameInvites), QOV_IMPORT(XamPartySetCustomData),
                QOV_IMPORT(XamPartyGetBandwidth), QOV_IMPORT(XamPartyAddLocalUsers),
                QOV_IMPORT(XamPartyAutomationInprocCall), QOV_IMPORT(XamPartyCreate),
                QOV_IMPORT(XamPartyGetAccessLevel), QOV_IMPORT(XamPartyGetFormation),
                QOV_IMPORT(XamPartyGetInfo), QOV_IMPORT(XamPartyGetInfoEx),
                QOV_IMPORT(XamPartyGetJoinable), QOV_IMPORT(XamPartyGetNetworkCounters),
                QOV_IMPORT(XamPartyGetRoutingTable), QOV_IMPORT(XamPartyGetState),
                QOV_IMPORT(XamPartyGetUserListInternal), QOV_IMPORT(XamPartyIsCoordinator),
                QOV_IMPORT(XamPartyJoin), QOV_IMPORT(XamPartyJoinEx), QOV_IMPORT(XamPartyKickUser),
                QOV_IMPORT(XamPartyLeave), QOV_IMPORT(XamPartyOverrideNatType),
                QOV_IMPORT(XamPartyRemoveLocalUsers), QOV_IMPORT(XamPartySendInvite),
                QOV_IMPORT(XamPartySendInviteDeprecated), QOV_IMPORT(XamPartySetConnectivityGraph),
                QOV_IMPORT(XamPartySetJoinable), QOV_IMPORT(XamPartySetTestDelay),
                QOV_IMPORT(XamPartySetTestFlags));

}  // namespace qov::kernel::xam
