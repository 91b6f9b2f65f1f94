import { HardDrive, Monitor, Trash2 } from "lucide-react";
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { Button } from "../components/Button";
import { AsyncContent, Badge, EmptyState, PageHeader, SearchBar } from "../components/Display";
import { useAsyncData } from "../hooks/useAsyncData";
import { useConnect } from "../hooks/useConnect";
import { errorText } from "../lib/errors";
import { getAppInfo, getLocalDevice, listAddressBook, removeAddressBookEntry } from "../lib/commands";
import { relativeTime } from "../lib/relative";
import type { AddressBookEntry, Device } from "../lib/types";
import { useToast } from "../notifications/toastStore";
import { useDeviceStore } from "../stores/deviceStore";

export interface DeviceCard {
  id: string;
  name: string;
  platform: string | null;
  version: string;
  address: string;
  status: string;
  lastOnline: string | null;
  local: boolean;
}

export function deviceCards(local: Device | null, version: string | null, book: AddressBookEntry[]): DeviceCard[] {
  const cards: DeviceCard[] = [];
  if (local) {
    cards.push({
      id: local.id, name: local.name, platform: local.platform, version: version ?? "—", address: local.address,
      status: local.status, lastOnline: local.last_seen, local: true,
    });
  }
  for (const entry of book) {
    cards.push({
      id: entry.id, name: entry.name, platform: null, version: "—", address: entry.address, status: "unknown",
      lastOnline: typeof entry.last_connected === "string" ? entry.last_connected : null, local: false,
    });
  }
  return cards;
}

export function Devices() {
  const { t } = useTranslation();
  const toast = useToast();
  const storeDevice = useDeviceStore((s) => s.device);
  const local = useAsyncData(getLocalDevice, []);
  const info = useAsyncData(getAppInfo, []);
  const book = useAsyncData(listAddressBook, []);
  const [search, setSearch] = useState("");

  const retry = () => {
    void local.refetch().catch(() => undefined);
    void book.refetch().catch(() => undefined);
  };

  const { connect: connectTo } = useConnect({ successTitle: t("connected"), failureTitle: t("failedTitle"), open: true });
  const connect = async (card: DeviceCard) => {
    if (card.local) {
      toast.info(t("localDeviceTitle"), t("localDeviceMessage"));
      return;
    }
    await connectTo({ address: card.address, name: card.name });
  };

  const remove = async (card: DeviceCard) => {
    try {
      await removeAddressBookEntry(card.id);
      toast.success(t("removedTitle"), card.name);
      void book.refetch().catch(() => undefined);
    } catch (failure) {
      toast.error(t("failedTitle"), errorText(failure));
    }
  };

  const needle = search.trim().toLowerCase();
  const cards = deviceCards(local.data ?? storeDevice, info.data?.version ?? null, book.data ?? [])
    .filter((card) => needle === "" || card.name.toLowerCase().includes(needle) || card.address.includes(search.trim()));

  return (
    <div className="page">
      <PageHeader title={t("devicesTitle")} subtitle={t("devicesSubtitle")} />
      <div className="page-toolbar">
        <SearchBar value={search} onChange={setSearch} placeholder={t("searchDevices")} />
      </div>
      <AsyncContent loading={local.loading || book.loading} error={local.error ?? book.error} data={cards} onRetry={retry} loadingLabel={t("loadingDevices")}>
        {(list) =>
          list.length === 0 ? (
            <div className="page-card">
              <EmptyState icon={HardDrive} title={t("noDevices")} description={t("noDevicesDescription")} />
            </div>
          ) : (
            <div className="page-grid-3">
              {list.map((card) => (
                <div key={card.id} className="qx-device-card">
                  <div className="qx-device-card-header">
                    <div className="qx-device-card-title">
                      <div className="qx-contact-avatar"><HardDrive size={20} /></div>
                      <div>
                        <div className="qx-contact-name">{card.name}</div>
                        <div className="qx-contact-meta">{card.local ? t("thisDeviceLabel") : t("remoteDeviceLabel")}</div>
                      </div>
                    </div>
                    <Badge variant={card.status === "online" ? "success" : "neutral"}>{card.status === "unknown" ? t("unknown") : card.status}</Badge>
                  </div>
                  <dl className="qx-device-facts">
                    <dt>{t("osLabel")}</dt><dd>{card.platform ?? t("remotePlatform")}</dd>
                    <dt>{t("versionLabel")}</dt><dd>{card.version}</dd>
                    <dt>{t("deviceId")}</dt><dd className="mono">{card.address}</dd>
                    <dt>{t("lastOnlineLabel")}</dt><dd>{relativeTime(t, card.lastOnline)}</dd>
                  </dl>
                  <div className="qx-device-card-actions">
                    <Button size="sm" onClick={() => void connect(card)}><Monitor size={14} />{t("connect", { ns: "dashboard" })}</Button>
                    {!card.local && (
                      <>
                        <span title={t("notAvailableYet")}><Button size="sm" variant="secondary" disabled>{t("renameTitle")}</Button></span>
                        <Button size="sm" variant="secondary" title={t("deleteDeviceMessage")} onClick={() => void remove(card)}>
                          <Trash2 size={14} />{t("delete")}
                        </Button>
                      </>
                    )}
                  </div>
                </div>
              ))}
            </div>
          )
        }
      </AsyncContent>
    </div>
  );
}
