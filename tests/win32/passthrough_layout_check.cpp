// Windows only: the offsets the request buffers are built with match the
// real pass-through structures.
#include <windows.h>
#include <ntddscsi.h>

#include <cstddef>

#include "disk/passthrough_layout.hpp"

namespace pt = kv::passthrough;

static_assert(pt::SCSI_PASS_THROUGH_DIRECT_CODE == IOCTL_SCSI_PASS_THROUGH_DIRECT);
static_assert(pt::ATA_PASS_THROUGH_DIRECT_CODE == IOCTL_ATA_PASS_THROUGH_DIRECT);

static_assert(sizeof(SCSI_PASS_THROUGH_DIRECT) == pt::sptd::STRUCT_SIZE);
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, Length) == pt::sptd::LENGTH);
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, ScsiStatus) == pt::sptd::SCSI_STATUS);
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, PathId) == pt::sptd::PATH_ID);
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, TargetId) == pt::sptd::TARGET_ID);
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, Lun) == pt::sptd::LUN);
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, CdbLength) == pt::sptd::CDB_LENGTH);
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, SenseInfoLength) == pt::sptd::SENSE_INFO_LENGTH);
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, DataIn) == pt::sptd::DATA_IN);
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, DataTransferLength) == pt::sptd::DATA_TRANSFER_LENGTH);
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, TimeOutValue) == pt::sptd::TIME_OUT_VALUE);
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, DataBuffer) == pt::sptd::DATA_BUFFER);
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, SenseInfoOffset) == pt::sptd::SENSE_INFO_OFFSET);
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, Cdb) == pt::sptd::CDB);
static_assert(SCSI_IOCTL_DATA_IN == pt::sptd::DATA_IN_VALUE);
static_assert(SCSI_IOCTL_DATA_OUT == pt::sptd::DATA_OUT);

static_assert(sizeof(ATA_PASS_THROUGH_DIRECT) == pt::aptd::STRUCT_SIZE);
static_assert(offsetof(ATA_PASS_THROUGH_DIRECT, Length) == pt::aptd::LENGTH);
static_assert(offsetof(ATA_PASS_THROUGH_DIRECT, AtaFlags) == pt::aptd::ATA_FLAGS);
static_assert(offsetof(ATA_PASS_THROUGH_DIRECT, PathId) == pt::aptd::PATH_ID);
static_assert(offsetof(ATA_PASS_THROUGH_DIRECT, TargetId) == pt::aptd::TARGET_ID);
static_assert(offsetof(ATA_PASS_THROUGH_DIRECT, Lun) == pt::aptd::LUN);
static_assert(offsetof(ATA_PASS_THROUGH_DIRECT, DataTransferLength) == pt::aptd::DATA_TRANSFER_LENGTH);
static_assert(offsetof(ATA_PASS_THROUGH_DIRECT, TimeOutValue) == pt::aptd::TIME_OUT_VALUE);
static_assert(offsetof(ATA_PASS_THROUGH_DIRECT, DataBuffer) == pt::aptd::DATA_BUFFER);
static_assert(offsetof(ATA_PASS_THROUGH_DIRECT, PreviousTaskFile) == pt::aptd::PREVIOUS_TASK_FILE);
static_assert(offsetof(ATA_PASS_THROUGH_DIRECT, CurrentTaskFile) == pt::aptd::CURRENT_TASK_FILE);
static_assert(ATA_FLAGS_DRDY_REQUIRED == pt::aptd::FLAG_DRDY_REQUIRED);
static_assert(ATA_FLAGS_DATA_IN == pt::aptd::FLAG_DATA_IN);
static_assert(ATA_FLAGS_DATA_OUT == pt::aptd::FLAG_DATA_OUT);
