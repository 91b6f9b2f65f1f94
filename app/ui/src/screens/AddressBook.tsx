import { BookUser, Monitor, Pencil, Plus, Star, Trash2 } from "lucide-react";
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { Button } from "../components/Button";
import { AsyncContent, EmptyState, FilterTabs, PageHeader, SearchBar } from "../components/Display";
import { Input } from "../components/Form";
import { Modal } from "../components/Modal";
import { useAsyncData } from "../hooks/useAsyncData";
import { useConnect } from "../hooks/useConnect";
import { editLosesFields, entryMatches, groupsOf, replaceEntry } from "../lib/addressBook";
import { errorText } from "../lib/errors";
import { addAddressBookEntry, listAddressBook, removeAddressBookEntry } from "../lib/commands";
import { relativeTime } from "../lib/relative";
import type { AddressBookEntry } from "../lib/types";
import { useToast } from "../notifications/toastStore";

type Dialog = { mode: "closed" } | { mode: "add" } | { mode: "edit"; entry: AddressBookEntry };

export function AddressBook() {
  const { t } = useTranslation();
  const toast = useToast();
  const book = useAsyncData(listAddressBook, []);
  const [filter, setFilter] = useState("ALL");
  const [search, setSearch] = useState("");
  const [dialog, setDialog] = useState<Dialog>({ mode: "closed" });
  const [address, setAddress] = useState("");
  const [name, setName] = useState("");
  const [saving, setSaving] = useState(false);

  const reload = () => void book.refetch().catch(() => undefined);
  const close = () => {
    setDialog({ mode: "closed" });
    setAddress("");
    setName("");
  };
  const openAdd = () => setDialog({ mode: "add" });
  const openEdit = (entry: AddressBookEntry) => {
    setAddress(entry.address);
    setName(entry.name);
    setDialog({ mode: "edit", entry });
  };

  const save = async () => {
    const newAddress = address.trim();
    const newName = name.trim();
    if (newAddress === "" || newName === "" || saving) return;
    if (dialog.mode === "edit" && newAddress === dialog.entry.address && newName === dialog.entry.name) {
      close();
      return;
    }
    setSaving(true);
    try {
      if (dialog.mode === "edit") {
        await replaceEntry(dialog.entry, newAddress, newName);
        toast.success(t("savedTitle"), newName);
      } else {
        await addAddressBookEntry(newAddress, newName);
        toast.success(t("addedTitle"), t("addedMessage", { name: newName }));
      }
      close();
      reload();
    } catch (failure) {
      toast.error(t("failedTitle"), errorText(failure));
      // A failed edit has already put the book back as it was; show that.
      if (dialog.mode === "edit") reload();
    } finally {
      setSaving(false);
    }
  };

  const remove = async (entry: AddressBookEntry) => {
    try {
      await removeAddressBookEntry(entry.id);
      toast.success(t("removedTitle"), entry.name);
      reload();
    } catch (failure) {
      toast.error(t("failedTitle"), errorText(failure));
    }
  };

  const { connect: connectTo } = useConnect({ successTitle: t("connected"), failureTitle: t("connectionFailed"), open: true });
  const connect = (entry: AddressBookEntry) => connectTo({ address: entry.address, name: entry.name });

  const entries = book.data ?? [];
  const options = [
    { value: "ALL", label: t("all") },
    { value: "Favorites", label: t("favoritesFilter") },
    ...groupsOf(entries).map((group) => ({ value: group, label: group })),
  ];

  return (
    <div className="page">
      <PageHeader
        title={t("addressBookTitle")}
        subtitle={t("addressBookSubtitle")}
        actions={<Button size="sm" onClick={openAdd}><Plus size={14} />{t("addComputer")}</Button>}
      />
      <div className="page-toolbar">
        <SearchBar value={search} onChange={setSearch} placeholder={t("searchContacts")} />
        <FilterTabs options={options} value={filter} onChange={setFilter} />
      </div>
      <AsyncContent loading={book.loading} error={book.error} data={book.data} onRetry={reload} loadingLabel={t("loading")}>
        {(list) => {
          const visible = list.filter((entry) => entryMatches(entry, filter, search));
          if (visible.length === 0) {
            return (
              <div className="page-card">
                <EmptyState icon={BookUser} title={t("noContacts")} description={t("noContactsDescription")} actionLabel={t("addComputer")} onAction={openAdd} />
              </div>
            );
          }
          return (
            <div className="qx-contact-list">
              {visible.map((entry) => (
                <div key={entry.id} className="qx-contact-card">
                  <div className="qx-contact-avatar">{entry.name.charAt(0).toUpperCase()}</div>
                  <div className="qx-contact-info">
                    <div className="qx-contact-name">
                      {entry.is_favorite === true && <Star size={13} fill="currentColor" className="qx-contact-star" />}
                      {entry.name}
                    </div>
                    <div className="qx-contact-meta">
                      <span className="mono">{entry.address}</span>
                      {typeof entry.group === "string" && entry.group !== "" && <> · <span className="qx-tag">{entry.group}</span></>}
                      {typeof entry.last_connected === "string" && entry.last_connected !== "" &&
                        <> · {t("lastSeenPrefix")} {relativeTime(t, entry.last_connected)}</>}
                    </div>
                    {typeof entry.notes === "string" && entry.notes !== "" && <div className="qx-contact-meta">{entry.notes}</div>}
                  </div>
                  <div className="qx-contact-actions">
                    <Button size="sm" onClick={() => void connect(entry)}><Monitor size={14} />{t("connect", { ns: "dashboard" })}</Button>
                    <button type="button" className="qx-icon-btn" aria-label={t("edit")} title={t("edit")} onClick={() => openEdit(entry)}>
                      <Pencil size={15} />
                    </button>
                    <button type="button" className="qx-icon-btn danger" aria-label={t("delete")} title={t("delete")} onClick={() => void remove(entry)}>
                      <Trash2 size={15} />
                    </button>
                  </div>
                </div>
              ))}
            </div>
          );
        }}
      </AsyncContent>
      <Modal
        open={dialog.mode !== "closed"}
        onClose={close}
        title={dialog.mode === "edit" ? t("editComputer") : t("addComputer")}
        footer={
          <>
            <Button variant="secondary" onClick={close}>{t("cancel")}</Button>
            <Button onClick={() => void save()} disabled={saving}>{saving ? t("saving") : t("save")}</Button>
          </>
        }
      >
        <div className="qx-dialog-fields">
          <Input label={t("deviceId")} id="contact-address" placeholder={t("deviceIdPlaceholder")} maxLength={9} value={address} onChange={(event) => setAddress(event.target.value)} />
          <Input label={t("displayName")} id="contact-name" placeholder={t("displayNamePlaceholder")} value={name} onChange={(event) => setName(event.target.value)} />
        </div>
        {dialog.mode === "edit" && editLosesFields(dialog.entry) && <p className="qx-dialog-note">{t("editDropsDetails")}</p>}
      </Modal>
    </div>
  );
}
