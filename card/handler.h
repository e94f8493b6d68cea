// The chain of card recognisers asked about every freshly connected reader.
#pragma once

#include "card/slot.h"

namespace lumvarin {

class Handler {
 public:
  virtual ~Handler() = default;
  virtual void SetNext(Handler* next) = 0;
  // True when the card behind record's connection belongs to a family this
  // chain serves; the accepting handler writes its device type into record.
  virtual bool Recognise(SlotRecord& record) = 0;
};

class AbstractHandler : public Handler {
 public:
  void SetNext(Handler* next) override { next_ = next; }

 protected:
  // The answer of the rest of the chain.
  bool RecogniseNext(SlotRecord& record) { return next_ != nullptr && next_->Recognise(record); }

 private:
  Handler* next_ = nullptr;  // not owned
};

}  // namespace lumvarin
