/*
 * Adds the parameters heading to a record and packs the record into a message.
 */
#include "link/SubsysLog.h"

SubsysLog& SubsysLog::AddParameters() {
  AddGroup(u"parameters", 0);
  return *this;
}

RefPtr<QtSubsysLog> SubsysLog::MakeQuantum() const {
  RefPtr<QtBytes> data(new QtBytes);
  // The buffer is filled before its reference moves into the message.
  Encode(data->GetWritable());
  return RefPtr<QtSubsysLog>(new QtSubsysLog(m_code, m_suppressTo, static_cast<RefPtr<QtBytes>&&>(data)));
}
