// The import page: the file button asks the program for the desktop's
// open-file dialog, a found database fills the path field, and the legacy
// import's button stays disabled with its note while the run goes on (the
// answer arrives only when the import has ended).
'use strict';

(function () {
  const T = {
    pick: 'Выбрать файл…',
    picking: 'Окно открыто…',
  };
  const path = document.getElementById('impPath');
  if (!path) return;

  const pick = document.getElementById('impPick');
  if (pick) {
    pick.addEventListener('click', async () => {
      pick.disabled = true;
      pick.textContent = T.picking;
      try {
        const res = await fetch('/import/pick', { credentials: 'same-origin', headers: { Accept: 'application/json' } });
        const answer = await res.json();
        if (answer && typeof answer.path === 'string' && answer.path !== '') path.value = answer.path;
      } catch (e) {
        // No dialog, no change: the path stays as typed.
      } finally {
        pick.disabled = false;
        pick.textContent = T.pick;
      }
    });
  }

  document.querySelectorAll('[data-fdb]').forEach((a) => {
    a.addEventListener('click', (e) => {
      e.preventDefault();
      path.value = a.dataset.fdb;
      path.focus();
    });
  });

  const form = document.getElementById('klavorForm');
  const go = document.getElementById('klavorGo');
  const busy = document.getElementById('klavorBusy');
  const idle = () => {
    go.disabled = false;
    busy.hidden = true;
  };
  if (form && go && busy) {
    form.addEventListener('submit', (e) => {
      // Disabled after the submission has taken its fields, so nothing is lost.
      setTimeout(() => {
        if (e.defaultPrevented) return;
        go.disabled = true;
        busy.hidden = false;
      }, 0);
    });
    // Back from the result page, a page kept by the browser must be usable again.
    window.addEventListener('pageshow', (e) => { if (e.persisted) idle(); });
  }
})();
