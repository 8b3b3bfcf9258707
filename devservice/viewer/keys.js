'use strict';
// Browser KeyboardEvent.key → the agent's key names. Single printable
// characters go as themselves; keys the agent has no name for are not sent.
(function (root) {
  const NAMED = {
    Enter: 'enter',
    Tab: 'tab',
    ' ': 'space',
    Backspace: 'backspace',
    Escape: 'escape',
    Delete: 'forwarddelete',
    ArrowLeft: 'left',
    ArrowRight: 'right',
    ArrowUp: 'up',
    ArrowDown: 'down',
    Home: 'home',
    End: 'end',
    PageUp: 'pageup',
    PageDown: 'pagedown',
    Meta: 'meta',
    OS: 'meta',
    Shift: 'shift',
    CapsLock: 'capslock',
    Alt: 'alt',
    AltGraph: 'alt',
    Control: 'ctrl',
  };
  for (let i = 1; i <= 12; i++) NAMED[`F${i}`] = `f${i}`;

  function keyName(key) {
    if (typeof key !== 'string' || key === '') return null;
    if (Object.prototype.hasOwnProperty.call(NAMED, key)) return NAMED[key];
    // One character (one code point, so astral characters count too).
    if ([...key].length === 1 && key >= ' ') return key;
    return null;
  }

  const api = { keyName, NAMED };
  if (typeof module === 'object' && module.exports) module.exports = api;
  else root.pontisKeys = api;
})(typeof window === 'object' ? window : globalThis);
