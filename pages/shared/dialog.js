'use strict';

// How the application's pages hold their modal dialogs. A dialog is a backdrop
// element (a flex box covering the window) holding one `.dialog` box; inside
// it, `[data-close]` buttons close it and an optional `[data-dialog-error]`
// element shows its errors. This script decides where the box sits.
//
// - The box never moves under the pointer: its top edge is fixed when it opens,
//   and it never gets shorter while open, so nothing below jumps up.
// - Tab and Shift+Tab wrap inside the open box; focus never reaches the page
//   behind the backdrop, and goes back to the opener when the dialog closes.
// - Escape closes, except while an input method is composing (Escape then only
//   ends the composition).
// - A click closes only when it starts and ends on the backdrop itself.
window.TavoDialogs = (function () {
  const EDGE = 24; // px kept free around the box
  const FOCUSABLE = 'button, input, select, textarea, a[href], [tabindex]:not([tabindex="-1"])';

  function create(options) {
    const modals = options.modals;
    const onClose = options.onClose || (() => {});
    let opener = null;
    let grown = 0;

    const box = (modal) => modal.querySelector('.dialog');
    const current = () => modals.find((m) => !m.hidden) || null;

    const sizes = new ResizeObserver(() => {
      const open = current();
      if (!open) return;
      const b = box(open);
      const height = b.getBoundingClientRect().height;
      if (height > grown) {
        grown = height;
        b.style.minHeight = `${Math.ceil(grown)}px`;
      }
    });

    function focusables(modal) {
      return Array.from(box(modal).querySelectorAll(FOCUSABLE)).filter((n) =>
        !n.disabled && n.getClientRects().length > 0 && getComputedStyle(n).visibility !== 'hidden');
    }

    function place(modal) {
      const b = box(modal);
      b.style.minHeight = '';
      b.style.marginTop = '0px';
      b.style.maxHeight = `calc(100vh - ${2 * EDGE}px)`;
      modal.style.alignItems = 'flex-start';
      const height = b.getBoundingClientRect().height;
      const top = Math.max(EDGE, Math.round((window.innerHeight - height) / 2));
      const padding = parseFloat(getComputedStyle(modal).paddingTop) || 0;
      b.style.marginTop = `${Math.max(0, top - padding)}px`;
      b.style.maxHeight = `calc(100vh - ${top + EDGE}px)`;
      grown = height;
      b.style.minHeight = `${Math.ceil(height)}px`;
    }

    function clearError(modal) {
      const slot = box(modal).querySelector('[data-dialog-error]');
      if (slot) {
        slot.textContent = '';
        slot.hidden = true;
      }
    }

    function open(modal, focusTarget) {
      const active = document.activeElement;
      if (!current()) opener = active && active !== document.body ? active : null;
      for (const m of modals) if (m !== modal) m.hidden = true;
      clearError(modal);
      modal.hidden = false;
      place(modal);
      sizes.disconnect();
      sizes.observe(box(modal));
      const first = focusTarget || focusables(modal)[0];
      if (first) first.focus();
    }

    function closeAll() {
      const wasOpen = current();
      sizes.disconnect();
      for (const m of modals) {
        m.hidden = true;
        clearError(m);
      }
      const back = opener;
      opener = null;
      if (wasOpen && back && back.isConnected && !back.disabled) back.focus();
      onClose();
    }

    // Shows a text in the open dialog (empty text hides it) and focuses the
    // field it is about. False when no dialog is open.
    function showError(text, field) {
      const modal = current();
      if (!modal) return false;
      const slot = box(modal).querySelector('[data-dialog-error]');
      if (slot) {
        slot.textContent = text;
        slot.hidden = !text;
      }
      if (text && field && box(modal).contains(field)) field.focus();
      return true;
    }

    for (const modal of modals) {
      let pressedOnBackdrop = false;
      modal.addEventListener('mousedown', (e) => {
        pressedOnBackdrop = e.target === modal;
      });
      modal.addEventListener('click', (e) => {
        if (e.target === modal && pressedOnBackdrop) closeAll();
        pressedOnBackdrop = false;
      });
      for (const b of modal.querySelectorAll('[data-close]')) b.addEventListener('click', closeAll);
    }

    document.addEventListener('keydown', (e) => {
      const modal = current();
      if (!modal) return;
      if (e.key === 'Escape') {
        // keyCode 229: the key went to the input method.
        if (e.isComposing || e.keyCode === 229) return;
        e.preventDefault();
        closeAll();
      } else if ((e.key === 'Tab' || e.keyCode === 9) && !e.altKey && !e.ctrlKey && !e.metaKey) {
        // Shift+Tab may come as the "Unidentified" key (X's ISO_Left_Tab); its code is still 9.
        const list = focusables(modal);
        if (list.length === 0) {
          e.preventDefault();
          return;
        }
        const at = list.indexOf(document.activeElement);
        if (e.shiftKey && at <= 0) {
          e.preventDefault();
          list[list.length - 1].focus();
        } else if (!e.shiftKey && (at === -1 || at === list.length - 1)) {
          e.preventDefault();
          list[0].focus();
        }
      }
    }, true);

    // A new window size is the one time an open box is placed again.
    window.addEventListener('resize', () => {
      const modal = current();
      if (modal) place(modal);
    });

    // Focus that lands behind the backdrop anyway goes back into the dialog.
    document.addEventListener('focusin', (e) => {
      const modal = current();
      if (!modal || box(modal).contains(e.target)) return;
      const first = focusables(modal)[0];
      if (first) first.focus();
    });

    return { open, closeAll, showError, isOpen: () => current() !== null };
  }

  return { create };
})();
