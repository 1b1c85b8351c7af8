// The context menu entries of each list kind as the page shows them for the
// first row of lists.html: separators as "—", the default entry bold and
// ticked. Shared by the fixture tests and the scenario on the real server.
const GOODS = [
  { label: 'Новый', key: 'Ins' },
  { label: 'Услуга' },
  { label: 'Дубликат', key: 'F6' },
  { label: 'Изменить', key: 'F2' },
  '—',
  { label: 'Удалить /Восст.' },
  '—',
  { label: 'Отчёт', sub: true },
  { label: 'История цен', key: 'F9' },
  '—',
  { label: 'Запомнить' },
  '—',
  { label: 'Обновить', key: 'F5' },
];
const DEF = { def: true, tick: true };

// Entries shown for the first row of each kind (the default in bold, ticked).
export const MENUS = {
  journal: [{ label: 'Просмотр', ...DEF }, { label: 'Удалить' }, '—', { label: 'Обновить', key: 'F5' }],
  docgoods: [{ label: 'Добавить в документ', ...DEF }, '—', ...GOODS],
  goods: GOODS,
  lines: [{ label: 'Исправить', ...DEF }, { label: 'Убрать' }],
  simple: [
    { label: 'Новый', key: 'Ctrl+Ins' }, { label: 'Изменить', ...DEF }, { label: 'Удалить' }, '—',
    { label: 'Отменить по умолчанию' },
  ],
  persons: [{ label: 'Новый' }, { label: 'Удалить' }, '—', { label: 'Отчёт', sub: true }, '—', { label: 'Отменить по умолчанию' }],
  // The first row's box is not ticked: the default is bold without a tick.
  labels: [
    { label: 'Внести в список', def: true }, '—', { label: 'Изменить количество' }, '—',
    { label: 'Убрать из списка' }, { label: 'Очистить все' }, '—', { label: 'Обновить', key: 'F5' },
  ],
  cats: [
    { label: 'Открыть', ...DEF }, { label: 'Новая группа', key: 'Ins' }, { label: 'Изменить', key: 'F2' },
    { label: 'Удалить', key: 'Del' }, '—', { label: 'Обновить', key: 'F5' },
  ],
  invlines: [
    { label: 'Исправить количество', key: 'F2', ...DEF }, { label: 'Убрать из пересчёта', key: 'Del' }, '—',
    { label: 'Карточка товара' }, { label: 'Обновить', key: 'F5' },
  ],
};

