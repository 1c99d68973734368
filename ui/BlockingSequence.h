#pragma once

// A sequence of exchanges that holds the window: a read, a Save, a console
// exchange. The window processes nothing meanwhile, yet the window system
// keeps the clicks and keys the user gives, and the event loop would carry
// them out once the sequence ends: a click on "Сохранить" during a failed
// start-up read would save the start values. So when a sequence ends, what
// the window system holds is delivered with the user's input dropped; input
// after that works as ever.
class BlockingSequence {
public:
  enum class Cursor { Wait, Unchanged };
  explicit BlockingSequence(Cursor cursor);
  ~BlockingSequence();
  BlockingSequence(const BlockingSequence &) = delete;
  BlockingSequence &operator=(const BlockingSequence &) = delete;

private:
  bool m_waitCursor;
};
